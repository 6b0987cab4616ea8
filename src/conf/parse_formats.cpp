/*
 * Routes a configuration text to the parser for its file extension by exact comparison, so "YAML"
 * or ".yaml" gets the unsupported-type error and no parser runs.
 */
#include "conf/parse_formats.h"

#include "fmt/format.h"

namespace conf {

util::Result<Value> ParseConfigText(std::string_view extension, std::string_view text) {
  if (extension == "json") return ParseJson(text);
  if (extension == "toml") return ParseToml(text);
  if (extension == "yaml" || extension == "yml") return ParseYaml(text);
  if (extension == "properties" || extension == "props" || extension == "prop") {
    return ParseProperties(text);
  }
  if (extension == "hcl") return ParseHcl(text);
  return util::Result<Value>::Error(fmt::format("Unsupported Config Type \"{}\"", extension));
}

}  // namespace conf
