#include "pkg/log/json.h"

#include "pkg/text/quote.h"

namespace logging::detail {

void AppendJsonString(std::string& out, std::string_view s) { text::AppendQuoted(out, s, text::StringRules::kJson); }

}  // namespace logging::detail
