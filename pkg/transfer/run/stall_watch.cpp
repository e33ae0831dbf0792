#include "pkg/transfer/run/stall_watch.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "pkg/transfer/core/clock.h"

namespace transfer {

namespace {

int64_t WholeSeconds(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

}  // namespace

std::string DescribeStall(const std::vector<WorkerProgress>& workers, Clock::TimePoint now,
                          std::chrono::nanoseconds quiet) {
  struct Stuck {
    int instances = 0;
    int stuck = 0;
    std::chrono::nanoseconds longest{0};
    std::vector<std::pair<std::string, int>> on;  // what, how many; in first-seen order
  };
  std::vector<std::string_view> order;
  std::map<std::string_view, Stuck> byPlugin;
  for (const WorkerProgress& w : workers) {
    auto [it, added] = byPlugin.try_emplace(w.plugin);
    if (added) order.push_back(w.plugin);
    Stuck& s = it->second;
    s.instances++;
    // A worker that waits on nothing is pausing or working, not stuck; one that has not begun
    // its first round has nothing to report.
    if (w.activity.what.empty() || w.roundStart.time_since_epoch().count() == 0 || now - w.roundStart < quiet) {
      continue;
    }
    s.stuck++;
    s.longest = std::max<std::chrono::nanoseconds>(s.longest, now - w.roundStart);
    const std::string& what = w.activity.what;
    auto same = std::find_if(s.on.begin(), s.on.end(), [&](const auto& p) { return p.first == what; });
    if (same == s.on.end()) {
      s.on.emplace_back(what, 1);
    } else {
      same->second++;
    }
  }
  std::string out;
  for (std::string_view plugin : order) {
    const Stuck& s = byPlugin[plugin];
    if (s.stuck == 0) continue;
    if (!out.empty()) out += "; ";
    fmt::format_to(std::back_inserter(out), "{}: {} of {} for {}s, on ", plugin, s.stuck, s.instances,
                   WholeSeconds(s.longest));
    for (size_t i = 0; i < s.on.size(); i++) {
      fmt::format_to(std::back_inserter(out), "{}\"{}\" ({})", i == 0 ? "" : ", ", s.on[i].first, s.on[i].second);
    }
  }
  return out;
}

void WatchStalls(const context::Context& ctx, const App& app, const logging::Logger& logger,
                 std::chrono::nanoseconds quiet, std::chrono::nanoseconds repeat, std::chrono::nanoseconds tick) {
  const std::shared_ptr<const Clock> clock = ClockOf(ctx);
  // Its own stack says nothing about the workers it describes.
  const logging::Logger log = logger.WithoutStack();
  // Only rounds that reached a server: a plugin whose rounds complete without one (a probe that
  // waits, the trimming of the source of truth) would otherwise hide a server that answers nothing.
  auto total = [&app] {
    uint64_t n = 0;
    for (const WorkerProgress& w : app.Progress()) n += w.served;
    return n;
  };
  uint64_t seen = total();
  Clock::TimePoint lastProgress = clock->Now();
  Clock::TimePoint nextWarning = lastProgress + quiet;
  bool warned = false;
  while (clock->SleepFor(ctx, tick)) {
    const Clock::TimePoint now = clock->Now();
    if (const uint64_t n = total(); n != seen) {
      if (warned) {
        log.Info("Rounds complete again.", {logging::Int("stalled_seconds", WholeSeconds(now - lastProgress))});
      }
      seen = n;
      lastProgress = now;
      nextWarning = now + quiet;
      warned = false;
      continue;
    }
    if (now < nextWarning) continue;
    const std::string stuck = DescribeStall(app.Progress(), now, quiet);
    if (stuck.empty()) continue;  // every worker is pausing: a quiet run, not a stalled one
    log.Warn(fmt::format("No round of any plugin has completed for {}s.", WholeSeconds(now - lastProgress)),
             {logging::String("stuck", stuck)});
    warned = true;
    nextWarning = now + repeat;
  }
}

}  // namespace transfer
