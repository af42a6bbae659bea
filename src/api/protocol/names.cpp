/*
 * Builds the address of an API message: only the message type varies, the other four parts are
 * fixed here.
 */
#include "api/protocol/names.hpp"

#include <string>

namespace skelmor::api {

brix::Address ApiAddress(std::string_view msgType) {
  return brix::Address{.PayloadType = "j1",
                       .MsgType = std::string(msgType),
                       .ResourceType = "app",
                       .ResourceName = std::string(kServiceName),
                       .ResourceAddress = "1"};
}

}  // namespace skelmor::api
