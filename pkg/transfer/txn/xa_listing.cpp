#include "pkg/transfer/txn/xa_listing.h"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "pkg/mysql/errors.h"

namespace transfer {

namespace {

// A literal a DBA can paste into an XA statement under any sql_mode: plain text quoted, anything
// with quotes, backslashes or unprintable bytes in hexadecimal.
std::string PasteableLiteral(std::string_view v) {
  bool plain = true;
  for (unsigned char c : v) plain = plain && c >= 0x20 && c < 0x7f && c != '\'' && c != '\\';
  if (plain) return fmt::format("'{}'", v);
  std::string out = "X'";
  for (unsigned char c : v) fmt::format_to(std::back_inserter(out), "{:02X}", c);
  return out + "'";
}

}  // namespace

std::string ListedBranch::Literal() const {
  return fmt::format("{},{},{}", PasteableLiteral(gtrid), PasteableLiteral(bqual), formatID);
}

bool XaListing::Lists(const DriverXaId& id) const {
  return std::any_of(own.begin(), own.end(),
                     [&](const DriverXaId& b) { return b.startTs == id.startTs && b.branch == id.branch; });
}

errors::Result<XaListing> ListXaBranches(const context::Context& ctx, mysql::Executor& conn) {
  auto rows = conn.Query(ctx, "XA RECOVER");
  if (!rows) {
    const errors::Error& cause = rows.error();
    const std::string text = "XA RECOVER failed: " + cause.Message();
    // An answer from the server, not a lost connection: it will not list branches to this user.
    if (errors::As<mysql::ServerError>(cause) && !errors::Is(cause, mysql::ErrBadConn())) {
      return errors::Fail(errors::NewWithPayload(text, XARecoverRefused{}, cause));
    }
    return errors::Fail(errors::WithCause(cause, text));
  }

  XaListing out;
  while (rows->Next()) {
    int64_t formatID = 0, gtridLength = 0, bqualLength = 0;
    std::string data;
    if (errors::Error err = rows->Scan(formatID, gtridLength, bqualLength, data)) {
      return errors::Fail(errors::Wrap(err, "scan XA RECOVER failed"));
    }
    if (gtridLength < 0 || bqualLength < 0 || gtridLength > static_cast<int64_t>(data.size()) ||
        bqualLength > static_cast<int64_t>(data.size()) - gtridLength) {
      // Not a branch anyone could name; listed so that someone can look at it.
      out.foreign.push_back(fmt::format("{} (format id {}, gtrid_length {}, bqual_length {})",
                                        PasteableLiteral(data), formatID, gtridLength, bqualLength));
      continue;
    }
    std::string gtrid = data.substr(0, static_cast<size_t>(gtridLength));
    std::string bqual = data.substr(static_cast<size_t>(gtridLength), static_cast<size_t>(bqualLength));
    ListedBranch branch{formatID, std::move(gtrid), std::move(bqual)};
    if (auto id = ParseDriverXaId(formatID, branch.gtrid, branch.bqual)) {
      out.own.push_back(*id);
    } else {
      out.foreign.push_back(branch.Literal());
    }
    out.listed.push_back(std::move(branch));
  }
  if (errors::Error err = rows->Err()) return errors::Fail(errors::Wrap(err, "scan XA RECOVER failed"));
  rows->Close();
  return out;
}

}  // namespace transfer
