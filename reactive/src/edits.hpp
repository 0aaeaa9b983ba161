#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "reactive/node.hpp"

namespace zirk::reactive::detail {

// Writes one frame's edits as the compact JSON array the page runtime applies: each edit is an array whose first
// item names it. Element id 0 is the page's root element.
//   ["ce",id,tag]  ["ct",id,text]  ["sa",id,name,value]  ["ra",id,name]  ["st",id,text]  ["sh",id,html]
//   ["in",parent,before,[ids]]  ["mv",parent,before,[ids]]  (before 0: at the end)  ["rm",[ids]]
//   ["ls",id,name,flags]  ["ul",id,name]  (flags: 1 prevent default, 2 stop propagation)
class EditWriter {
 public:
  void create_element(std::uint32_t id, std::string_view tag);
  void create_text(std::uint32_t id, std::string_view text);
  void set_attribute(std::uint32_t id, std::string_view name, std::string_view value);
  void remove_attribute(std::uint32_t id, std::string_view name);
  void set_text(std::uint32_t id, std::string_view text);
  void set_inner_html(std::uint32_t id, std::string_view html);
  void insert(std::uint32_t parent, std::uint32_t before, std::span<const std::uint32_t> ids);
  void move(std::uint32_t parent, std::uint32_t before, std::span<const std::uint32_t> ids);
  void remove(std::span<const std::uint32_t> ids);
  void listen(std::uint32_t id, std::string_view name, ListenOptions options);
  void unlisten(std::uint32_t id, std::string_view name);

  bool empty() const { return out_.empty(); }
  // The batch so far, as one JSON array; the writer starts empty again.
  std::string take();

 private:
  void begin(std::string_view op);
  void number(std::uint32_t n);
  void string(std::string_view s);
  void ids(std::span<const std::uint32_t> ids);
  void end() { out_.push_back(']'); }

  std::string out_;
};

// Appends `s` as a JSON string literal that is also safe inside a script.
void append_json_string(std::string& out, std::string_view s);

}  // namespace zirk::reactive::detail
