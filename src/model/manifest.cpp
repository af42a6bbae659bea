/*
 * Reads the whole file into memory before decoding it onto the object itself, so a read failure
 * returns before any member is touched, and either failure passes its error to the caller.
 */
#include "model/manifest.hpp"

#include "brixlib/log.hpp"
#include "model/json_file.hpp"

namespace skelmor::model {

brix::Result<void> Manifest::LoadFromFile(const std::string& path) {
  brix::log::Debug("<manifest> Loading flow from file : {}", path);
  auto content = ReadWholeFile(path);
  if (!content) {
    brix::log::Error("<manifest> Can't open manifest file");
    return std::unexpected(content.error());
  }
  if (auto decoded = brix::DecodeJson(*content, *this); !decoded) {
    brix::log::Error("<FlMan> Can't unmarshal manifest file");
    return decoded;
  }
  return {};
}

}  // namespace skelmor::model
