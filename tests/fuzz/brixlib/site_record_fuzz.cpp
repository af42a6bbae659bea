// Fuzz target: the site model records on arbitrary text, both as a whole site and as a site
// registry response whose "param" members the response's getters decode one by one. Aborts (a
// finding) when a site that decodes does not encode and decode back to itself, or when the site
// built from a decoded response does not.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "brixlib/object_decoder.hpp"
#include "brixlib/sitebrix/response.hpp"
#include "brixlib/sitebrix/site.hpp"

namespace {

void expectRoundTrip(const brix::sitebrix::Site& site) {
  brix::sitebrix::Site back;
  if (!brix::DecodeJsonValue(brix::EncodeJson(site), back) || !(back == site)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  brix::sitebrix::Site site;
  if (brix::DecodeJson(text, site)) expectRoundTrip(site);
  brix::sitebrix::Response response;
  if (brix::DecodeJson(text, response)) expectRoundTrip(brix::sitebrix::SiteFromResponse(response));
  return 0;
}
