// `docs search`: the documentation search as Markdown or JSON.
#include <ostream>

#include "commands/docs/shared.h"
#include "core/docs/docs.h"

namespace qlix_lib::commands::docs {

Expected<void, Error> run_search(const Search& args, core::Context& context) {
  namespace d = core::docs;
  auto ops = d::DocsOperations::make();
  if (!ops) return unexpected(Error::from(ops.error()));
  auto category = d::parse_category(args.category);
  if (!category) return unexpected(Error::from(category.error()));
  auto result = ops->search_docs(args.query, *category, std::nullopt, context.stop_token());
  if (!result) return unexpected(Error::from(result.error()));
  return print_result(context.out(), args.output, result->to_json(),
                      [&] { return d::format_search_markdown(*result, args.query, d::HintStyle::Command); });
}

}  // namespace qlix_lib::commands::docs
