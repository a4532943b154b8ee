// Persisted document ids of the maker's graph services.
//
// A request names its operation by one of these ids (posted as
// `client_doc_id`) instead of sending the document text. The ids are values
// of the services; a service that knows other ids needs another table.
#pragma once

#include <optional>
#include <string_view>

namespace graphql_persistence_ids {

// The 29-digit document id of the operation `name` ("QlixViewerProfile",
// "QlixViewerAccountType", "QlixCreateProfileToken",
// "QlixFetchCoreApplication", "QlixCoreApplicationsForUser"); nothing for
// any other name. Names are compared exactly, case included.
std::optional<std::string_view> get_persistence_id(std::string_view name);

}  // namespace graphql_persistence_ids
