#include "pkg/transfer/run/causality_watch.h"

#include <optional>
#include <utility>

#include "pkg/transfer/core/clock.h"
#include "pkg/transfer/failure/server_errors.h"

namespace transfer {

namespace {

class CausalityDialer final : public mysql::Dialer {
 public:
  CausalityDialer(std::unique_ptr<mysql::Dialer> inner, std::shared_ptr<Causality> causality, int node,
                  std::string name, logging::Logger logger)
      : inner_(std::move(inner)),
        causality_(std::move(causality)),
        node_(node),
        name_(std::move(name)),
        logger_(std::move(logger)) {}

  errors::Result<std::unique_ptr<mysql::Conn>> Dial(const context::Context& ctx) override {
    auto conn = inner_->Dial(ctx);
    if (!conn) return conn;
    auto rows = (*conn)->Query(ctx, "SELECT @@wsrep_on, @@wsrep_sync_wait");
    // A server without the variables (no Galera) or one that will not say now leaves what is known.
    if (!rows && !ServerErrorNumber(rows.error())) return errors::Fail(rows.error());
    int64_t on = 0, syncWait = 0;
    if (!rows || !rows->Next() || rows->Scan(on, syncWait)) return conn;
    if (causality_->Observe(node_, on != 0, syncWait, ClockOf(ctx)->WallNow())) {
      logger_.WithoutStack().Warn(
          "Causal reads are declared (causal_reads = true), but reads on this node do not wait for the commits of "
          "other nodes: a read there may miss what another node acknowledged, and is then reported as a stale read.",
          {logging::String("node", name_), logging::Int("wsrep_sync_wait", syncWait)});
    }
    return conn;
  }

 private:
  const std::unique_ptr<mysql::Dialer> inner_;
  const std::shared_ptr<Causality> causality_;
  const int node_;
  const std::string name_;
  const logging::Logger logger_;
};

}  // namespace

std::unique_ptr<mysql::Dialer> WatchingCausality(std::unique_ptr<mysql::Dialer> inner,
                                                 std::shared_ptr<Causality> causality, int node, std::string name,
                                                 logging::Logger logger) {
  return std::make_unique<CausalityDialer>(std::move(inner), std::move(causality), node, std::move(name),
                                           std::move(logger));
}

}  // namespace transfer
