// Binding the Config record from TILLNEX_* environment variables.
//
// Every field but PrintConfirmation is required: its variable must exist (an empty value is
// accepted, except for TILLNEX_TILLNEX_ID, which must be an integer). Fields
// bind in declaration order and the first failure ends the binding.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "tillnex/config.h"

namespace tillnex {

// The variable for a field: the prefix, "_", and the field name cut into words
// (runs of lower case, a capital run with its lower-case tail, or a capital
// run; "HTTPServer" gives HTTP and Server), all joined by "_" in capitals.
// EnvVarName("tillnex", "CoreApiUrl") == "TILLNEX_CORE_API_URL".
std::string EnvVarName(std::string_view prefix, std::string_view fieldName);

// Reads the id: optional sign, digits in base 16 ("0x"), 8 ("0o" or a leading
// "0"), 2 ("0b") or 10; single underscores may separate digits or follow the
// prefix. The error names only the cause ("invalid syntax", "value out of
// range").
common::Result<common::TillnexId> ParseTillnexId(std::string_view text);

// Splits a list value at ","; empty or all-blank text gives no entries. No
// trimming: "a, b" gives "a" and " b".
std::vector<std::string> SplitList(std::string_view text);

// How the binder looks a variable up: nullopt when it is absent.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// Binds from the given lookup. Errors: "required key TILLNEX_X missing value",
// or the id's conversion error, which names the variable, the field, the
// value, the type and the cause.
common::Result<Config> BindConfigFrom(const EnvLookup& lookup);

// Binds from the process environment.
common::Result<Config> BindConfig();

// The variables of the seven fields, in binding order.
std::vector<std::string> ConfigVariableNames();

}  // namespace tillnex
