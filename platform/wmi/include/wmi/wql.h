// The WQL the system's programs send, parsed strictly:
//
//   SELECT * FROM Class
//   SELECT * FROM Class WHERE Property = "text"   (or 'text', or a number)
//
// Keywords in any case; a string literal takes \\ and \" escapes. Anything
// else (other columns, operators, joins, trailing words) is refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace wmi {

struct WqlQuery {
    std::string className;
    struct Condition {
        std::string property;
        std::variant<std::u16string, int64_t> literal;
    };
    std::optional<Condition> where;
};

// nullopt (with *error) for anything outside the subset.
std::optional<WqlQuery> ParseWql(std::string_view text, std::string* error = nullptr);

}  // namespace wmi
