// Random (version 4) UUIDs, the identifiers of messages and requests.
#pragma once

#include <string>

namespace brix {

// A new random UUID in its 36-character lower-case form, e.g.
// "6d3f1c2e-8a4b-4c1d-9e2f-0a1b2c3d4e5f". The 16 bytes come from the system's random source;
// if that source fails the process ends (fatal log). Safe from any thread.
std::string NewUUIDv4();

}  // namespace brix
