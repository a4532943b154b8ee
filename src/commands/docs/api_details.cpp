// `docs api-details`: one API-reference entry from the service.
#include <ostream>

#include "commands/docs/shared.h"

namespace qlix_lib::commands::docs {

// Renders the entry as a heading, its full text and a list of children. An entry called Foo starts
// with "# Foo (kind)" and a blank line, and the children section is left out when there are none.
std::string render_api_details(const core::api_refs::ApiDetailResult& r) {
  namespace ar = core::api_refs;
  std::string out = "# " + r.name + " (" + std::string(ar::doc_type_name(r.doc_type)) + ")\n\n" + r.full_text + "\n";
  if (!r.children.empty()) {
    out += "\n## Children:\n\n";
    for (const ar::ApiChildEntry& c : r.children) {
      out += "- " + c.name + " (" + std::string(ar::doc_type_name(c.doc_type)) + ")\n";
    }
  }
  return out;
}

Expected<void, Error> run_api_details(const ApiDetails& args, core::Context& context) {
  namespace ar = core::api_refs;
  ar::ApiRefOperations ops;
  auto engine = ar::parse_engine(args.platform);
  // An unknown platform ends the command here, before the service is asked.
  if (!engine) return unexpected(Error::from(engine.error()));
  auto result = ops.get_details(args.name, *engine, std::nullopt, context.stop_token());
  if (!result) return unexpected(Error::from(result.error()));
  // The JSON value is built for every format, but the text is rendered only if print_result calls
  // the function.
  return print_result(context.out(), args.output, result->to_json(), [&] { return render_api_details(*result); });
}

}  // namespace qlix_lib::commands::docs
