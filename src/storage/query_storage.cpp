#include "storage/query_storage.hpp"

namespace skelmor::storage {

brix::Result<void> NoQueryStorage::AddCQ(std::string_view, std::string_view, std::string_view,
                                         std::string_view) {
  return {};
}
brix::Result<void> NoQueryStorage::AddRetentionPolicy(std::string_view, std::string_view) {
  return {};
}
brix::Result<void> NoQueryStorage::DeleteCQ(std::string_view) { return {}; }
brix::Result<void> NoQueryStorage::DeleteMeasurement(std::string_view) { return {}; }
brix::Result<void> NoQueryStorage::DeleteRetentionPolicy(std::string_view) { return {}; }
brix::Result<void> NoQueryStorage::DropDB(std::string_view) { return {}; }
brix::Result<void> NoQueryStorage::UpdateRetentionPolicy(std::string_view, std::string_view) {
  return {};
}

// Fails instead of returning an empty response, which would look like a query that matched no
// data.
brix::Result<QueryResponse> NoQueryStorage::GetDataPoints(const DataPointsQuery&) {
  return brix::Fail(brix::ErrorKind::NotSupported, "not implemented");
}

brix::Result<QueryResponse> NoQueryStorage::GetEnergyDataPoints(const EnergyQuery&) {
  return brix::Fail(brix::ErrorKind::NotSupported, "not implemented");
}

// The empty braces leave both Value and Err absent, so a caller must test Value before using it.
ValueAndError<std::vector<std::string>> NoQueryStorage::GetDbMeasurements() { return {}; }
ValueAndError<std::vector<std::string>> NoQueryStorage::GetDbRetentionPolicies() { return {}; }
ValueAndError<QueryResponse> NoQueryStorage::RunQuery(std::string_view) { return {}; }

std::shared_ptr<QueryStorage> QueriesOf(const std::shared_ptr<DataStorage>& storage) {
  if (!storage) return nullptr;
  // The cast result shares ownership with `storage`.
  if (auto queries = std::dynamic_pointer_cast<QueryStorage>(storage)) return queries;
  // One object can serve all callers because it has no state.
  static NoQueryStorage none;
  // Aliasing: the caller holds the storage as for any other back end; `none` needs no owner.
  return std::shared_ptr<QueryStorage>(storage, &none);
}

}  // namespace skelmor::storage
