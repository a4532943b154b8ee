// `docs fetch`: one documentation page, printed as received.
#include <ostream>

#include "commands/docs/shared.h"
#include "core/docs/docs.h"

namespace qlix_lib::commands::docs {

std::string extract_fetch_path(std::string_view url) { return core::docs::short_fetch_path(url); }

Expected<void, Error> run_fetch(const Fetch& args, core::Context& context) {
  namespace d = core::docs;
  auto ops = d::DocsOperations::make();
  if (!ops) return unexpected(Error::from(ops.error()));
  const bool full = args.url.starts_with("http://") || args.url.starts_with("https://");
  const std::string address = full ? args.url : d::page_text_prefix() + args.url;
  auto page = ops->fetch_url(address, context.stop_token());
  if (!page) return unexpected(Error::from(page.error()));
  context.out() << *page << std::flush;
  return {};
}

}  // namespace qlix_lib::commands::docs
