/*
 * Moves the configuration between the record in memory and its JSON file. Loading merges the
 * file's text into the record, and saving renders the record through the JsonFields table. Both
 * use `path`, whereas LoadDefaults derives its two paths from WorkDirectory and works on disk
 * only, so the record needs a later LoadFromFile to pick the defaults up.
 */
#include "model/configs.hpp"

#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "brixlib/json_text.hpp"
#include "brixlib/log.hpp"
#include "brixlib/value_text.hpp"
#include "model/json_file.hpp"
#include "utils/utils.hpp"

namespace skelmor::model {

std::string Configs::ToJson() const {
  // Written by hand rather than through the JSON library so that numbers keep their shortest
  // form (85, not 85.0).
  std::string out = "{";
  std::apply(
      [&](const auto&... fields) {
        auto append = [&](const auto& field) {
          const auto& value = this->*field.member;
          using V = std::remove_cvref_t<decltype(value)>;
          // Only fields marked OmitEmpty are dropped at their zero value; an empty text or a false
          // elsewhere is still written.
          if (field.option == brix::FieldOption::OmitEmpty && value == V{}) return;
          // `out` holds just the opening brace until the first field is added, so no comma
          // precedes that one.
          if (out.size() > 1) out += ',';
          brix::json_text::AppendString(out, field.key);
          out += ':';
          if constexpr (std::is_same_v<V, std::string>) {
            brix::json_text::AppendString(out, value);
          } else if constexpr (std::is_same_v<V, bool>) {
            out += value ? "true" : "false";
          } else {
            out += brix::JsonFloatText(value);
          }
        };
        (append(fields), ...);
      },
      JsonFields());
  out += '}';
  return out;
}

brix::Result<void> Configs::MergeJson(std::string_view json) {
  // Decoded onto a copy: a value of the wrong kind leaves this record as it was.
  Configs updated = *this;
  if (auto decoded = brix::DecodeJson(json, updated); !decoded) return decoded;
  // Negating >= also refuses NaN, which a plain `< 0` test would let through.
  if (!(updated.SpoolMaxMb >= 0)) {
    return brix::Fail(brix::ErrorKind::InvalidInput,
                      "spool_max_mb must be 0 (no spool) or more, not {}",
                      brix::JsonFloatText(updated.SpoolMaxMb));
  }
  *this = std::move(updated);
  return {};
}

brix::Result<void> Configs::LoadFromFile() {
  auto content = ReadWholeFile(path);
  // Only a failed read leads to writing the file; text that does not decode returns its error and
  // leaves the file alone.
  if (!content) return SaveToFile();
  return MergeJson(*content);
}

brix::Result<void> Configs::SaveToFile() const { return WritePrivateFile(path, ToJson()); }

brix::Result<void> Configs::LoadDefaults() const {
  namespace fs = std::filesystem;
  std::string current = (fs::path(WorkDirectory) / "data" / "config.json").lexically_normal();
  std::string defaults = (fs::path(WorkDirectory) / "defaults" / "config.json").lexically_normal();
  // A failed unlink, as when no file exists yet, is ignored; the copy alone decides the result.
  if (::unlink(current.c_str()) == 0) {
    brix::log::Error("Removed existing config file to load defaults");
  }
  return utils::CopyFile(defaults, current);
}

}  // namespace skelmor::model
