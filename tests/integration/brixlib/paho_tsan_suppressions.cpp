// ThreadSanitizer cannot see the synchronisation inside the MQTT client libraries, which are not
// built with it (their shared_ptr reference counts and mutex-guarded callbacks look like races).
// Reports with a frame in them are suppressed; everything else is still reported. Without
// ThreadSanitizer this function is never called.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libpaho-mqttpp3.so\n"
         "race:libpaho-mqtt3as.so\n";
}
