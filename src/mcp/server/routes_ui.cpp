// The UI tools: `ui_dump`, `ui_actions`, `ui_tap`, `ui_type`, `ui_exists`,
// `ui_select`, `ui_swipe` and `ui_wait`. Their bodies write their own JSON
// (a dump may nest deeper than a recursive writer can go).
#include "mcp/server/server.h"
#include "tools/ui/requests.h"

namespace qlix_lib::mcp::server {

namespace ui = ::qlix_lib::tools::ui;

namespace {

template <typename Request>
Route ui_route(std::string_view name, ui::UiToolAnswer (*run)(Request, std::stop_token)) {
  return request_route<Request>(tool_attr(name, schema_of<Request>()),
                                [run](NuvikServer&, Request request, std::stop_token stop) -> BodyResult {
                                  ui::UiToolAnswer answer = run(std::move(request), std::move(stop));
                                  return {answer.is_error, std::move(answer.text)};
                                });
}

}  // namespace

ToolRegistry NuvikServer::tool_router_ui() {
  ToolRegistry r;
  r.add(ui_route("ui_dump", &ui::run_ui_dump));
  r.add(ui_route("ui_actions", &ui::run_ui_actions));
  r.add(ui_route("ui_tap", &ui::run_ui_tap));
  r.add(ui_route("ui_type", &ui::run_ui_type));
  r.add(ui_route("ui_exists", &ui::run_ui_exists));
  r.add(ui_route("ui_select", &ui::run_ui_select));
  r.add(ui_route("ui_swipe", &ui::run_ui_swipe));
  r.add(ui_route("ui_wait", &ui::run_ui_wait));
  return r;
}

}  // namespace qlix_lib::mcp::server
