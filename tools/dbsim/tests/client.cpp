#include "tools/dbsim/tests/client.h"

#include <gtest/gtest.h>

#include <charconv>

namespace dbsim::test {

int64_t QueryResult::Int(size_t row, size_t col) const {
  if (row >= rows.size() || col >= rows[row].size() || !rows[row][col]) return -1;
  int64_t v = -1;
  const std::string& s = *rows[row][col];
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

std::unique_ptr<Client> Client::Connect(int port, const std::string& user,
                                        const std::string& password, QueryResult* err) {
  MYSQL* db = mysql_init(nullptr);
  unsigned timeout = 10;
  mysql_optionsv(db, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  unsigned rw = 60;
  mysql_optionsv(db, MYSQL_OPT_READ_TIMEOUT, &rw);
  mysql_optionsv(db, MYSQL_OPT_WRITE_TIMEOUT, &rw);
  if (!mysql_real_connect(db, "127.0.0.1", user.c_str(), password.c_str(), "test",
                          static_cast<unsigned>(port), nullptr, 0)) {
    if (err) {
      err->err = mysql_errno(db);
      err->msg = mysql_error(db);
    }
    mysql_close(db);
    return nullptr;
  }
  return std::unique_ptr<Client>(new Client(db));
}

Client::~Client() { mysql_close(db_); }

QueryResult Client::Q(std::string_view sql) {
  QueryResult r;
  if (mysql_real_query(db_, sql.data(), sql.size()) != 0) {
    r.err = mysql_errno(db_);
    r.msg = mysql_error(db_);
    return r;
  }
  MYSQL_RES* res = mysql_store_result(db_);
  if (!res) {
    if (mysql_field_count(db_) != 0) {
      r.err = mysql_errno(db_);
      r.msg = mysql_error(db_);
    } else {
      r.affected = mysql_affected_rows(db_);
    }
    return r;
  }
  const unsigned n = mysql_num_fields(res);
  MYSQL_FIELD* fields = mysql_fetch_fields(res);
  for (unsigned i = 0; i < n; ++i) r.columns.emplace_back(fields[i].name);
  while (MYSQL_ROW row = mysql_fetch_row(res)) {
    unsigned long* lens = mysql_fetch_lengths(res);
    std::vector<std::optional<std::string>> out;
    for (unsigned i = 0; i < n; ++i) {
      if (row[i]) {
        out.emplace_back(std::string(row[i], lens[i]));
      } else {
        out.emplace_back(std::nullopt);
      }
    }
    r.rows.push_back(std::move(out));
  }
  mysql_free_result(res);
  return r;
}

QueryResult Client::Must(std::string_view sql) {
  QueryResult r = Q(sql);
  EXPECT_TRUE(r.ok()) << sql << " -> " << r.err << " " << r.msg;
  return r;
}

Options TestOptions(bool replica, bool downstream) {
  Options o;
  o.port = 0;
  if (replica) o.replica_port = 0;
  if (downstream) o.downstream_port = 0;
  o.replica_lag = {0, 2};
  o.downstream_lag = {0, 2};
  o.lock_wait_ms = 2000;
  o.wait_timeout_ms = 3000;
  return o;
}

TestServer::TestServer(Options o) : server_(std::move(o)) {
  auto e = server_.Start();
  if (e) ADD_FAILURE() << "server start: " << e.Message();
}

TestServer::~TestServer() { server_.Stop(); }

void PrepareAccounts(Client& c, int n, int balance, const std::string& table) {
  c.Must("DROP TABLE IF EXISTS " + table);
  c.Must("CREATE TABLE " + table +
         " (id INT PRIMARY KEY, balance INT NOT NULL, version INT NOT NULL DEFAULT '0', "
         "gmt_modified TIMESTAMP DEFAULT NOW() ON UPDATE NOW())  COMMENT 'Created by tallowmere'");
  c.Must("BEGIN");
  std::string ins = "INSERT INTO " + table + " (id, balance) VALUES ";
  for (int i = 0; i < n; ++i) {
    if (i) ins += ", ";
    // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) on "(" + std::to_string(i).
    ins += '(';
    ins += std::to_string(i);
    ins += ", ";
    ins += std::to_string(balance);
    ins += ')';
  }
  c.Must(ins);
  c.Must("COMMIT");
}

}  // namespace dbsim::test
