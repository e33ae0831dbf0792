// The sessions of one served port, as information_schema.PROCESSLIST shows them and KILL ends
// them: id, user, client address, database, what each is running and since when. Each port keeps
// its own list, as each node of a cluster does.
//
// Thread-safe. An entry is added and removed by its connection's thread (Entry); any session may
// read the list or kill another.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dbsim {

class ProcessList {
 public:
  struct Row {
    uint64_t id = 0;
    std::string user;
    std::string host;
    std::string db;
    std::string command;              // "Query" while a statement runs, else "Sleep"
    int64_t time = 0;                 // seconds in that state
    std::optional<std::string> info;  // the statement, while one runs
  };

  // One session's place in the list, for as long as its connection lasts.
  class Entry {
   public:
    // `kill` ends the connection (shuts its socket), so that a statement waiting in the server
    // ends as a lost connection.
    Entry(ProcessList& list, uint64_t id, std::string user, std::string host, std::function<void()> kill);
    ~Entry();
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    void SetDb(std::string db);
    // The statement now running, or none.
    void SetInfo(std::optional<std::string_view> statement);

   private:
    ProcessList& list_;
    uint64_t id_;
  };

  std::vector<Row> Rows() const;
  // Ends session `id`'s connection; false when there is no such session.
  bool Kill(uint64_t id);

 private:
  struct Process {
    Row row;
    std::chrono::steady_clock::time_point since;
    std::function<void()> kill;
  };
  mutable std::mutex mu_;
  std::map<uint64_t, Process> procs_;
};

}  // namespace dbsim
