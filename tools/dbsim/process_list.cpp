#include "tools/dbsim/process_list.h"

namespace dbsim {

ProcessList::Entry::Entry(ProcessList& list, uint64_t id, std::string user, std::string host,
                          std::function<void()> kill)
    : list_(list), id_(id) {
  std::scoped_lock lock(list_.mu_);
  Process& p = list_.procs_[id];
  p.row.id = id;
  p.row.user = std::move(user);
  p.row.host = std::move(host);
  p.row.command = "Sleep";
  p.since = std::chrono::steady_clock::now();
  p.kill = std::move(kill);
}

ProcessList::Entry::~Entry() {
  std::scoped_lock lock(list_.mu_);
  list_.procs_.erase(id_);
}

void ProcessList::Entry::SetDb(std::string db) {
  std::scoped_lock lock(list_.mu_);
  list_.procs_[id_].row.db = std::move(db);
}

void ProcessList::Entry::SetInfo(std::optional<std::string_view> statement) {
  std::scoped_lock lock(list_.mu_);
  Process& p = list_.procs_[id_];
  p.row.info = statement ? std::optional<std::string>(std::string(*statement)) : std::nullopt;
  p.row.command = statement ? "Query" : "Sleep";
  p.since = std::chrono::steady_clock::now();
}

std::vector<ProcessList::Row> ProcessList::Rows() const {
  const auto now = std::chrono::steady_clock::now();
  std::scoped_lock lock(mu_);
  std::vector<Row> out;
  for (const auto& [id, p] : procs_) {
    out.push_back(p.row);
    out.back().time = std::chrono::duration_cast<std::chrono::seconds>(now - p.since).count();
  }
  return out;
}

bool ProcessList::Kill(uint64_t id) {
  std::function<void()> kill;
  {
    std::scoped_lock lock(mu_);
    auto it = procs_.find(id);
    if (it == procs_.end()) return false;
    kill = it->second.kill;
  }
  // Outside the lock: the connection's thread removes its entry as it ends.
  if (kill) kill();
  return true;
}

}  // namespace dbsim
