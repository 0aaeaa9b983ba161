/*
 * Produces the text a real page is driven with: the initial document and the script calls that
 * apply edits or evaluate code.
 */
#include "reactive/page_shell.hpp"

#include "base/html.hpp"
#include "edits.hpp"
#include "page_runtime.hpp"

namespace zirk::reactive {

std::string page_shell(std::string_view title, std::string_view custom_head) {
  std::string html;
  html.append("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">")
      .append("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">")
      .append("<title>")
      .append(html::escape(title))
      .append("</title><script>")
      .append(detail::page_runtime)
      .append("</script>")
      .append(custom_head)
      .append("</head><body><div id=\"main\"></div></body></html>\n");
  return html;
}

std::string apply_script(std::string_view batch) {
  std::string script;
  // The batch is pasted in as a literal, so it must be the JSON array from EditWriter::take.
  script.append("window.zirk.apply(").append(batch).append(");");
  return script;
}

std::string eval_script(std::uint64_t id, std::string_view script) {
  std::string call;
  call.append("window.zirk.eval(").append(std::to_string(id)).append(",");
  // Id 7 with the script 1+1 gives window.zirk.eval(7,"1+1");
  detail::append_json_string(call, script);
  call.append(");");
  return call;
}

}  // namespace zirk::reactive
