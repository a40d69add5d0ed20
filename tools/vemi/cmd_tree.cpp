// vemi tree: the dependency tree of a module as it was opened.
#include <cstdio>
#include <map>
#include <set>

#include "commands.hpp"
#include "modules/handle.hpp"
#include "recorder.hpp"

namespace vemi_tool {

namespace {

std::string module_of(const qx_dlhandle *handle) {
  return handle->info.name != nullptr ? handle->info.name : "(program)";
}

std::string file_of(const qx_dlhandle *handle) {
  return handle->info.filename != nullptr ? handle->info.filename : "(the program itself)";
}

class TextTree {
public:
  void print(qx_dlhandle *root) {
    std::printf("%s  %s\n", one_line(module_of(root)).c_str(), one_line(file_of(root)).c_str());
    shown_.insert(root);
    children(root, "");
  }

private:
  void children(qx_dlhandle *handle, const std::string &indent) {
    const std::vector<qx_dlhandle *> list = dependencies_of(handle);
    for (std::size_t i = 0; i < list.size(); ++i) {
      const bool last = i + 1 == list.size();
      qx_dlhandle *child = list[i];
      const bool again = !shown_.insert(child).second;
      std::printf("%s%s%s  %s%s\n", indent.c_str(), last ? "`-- " : "|-- ",
                  one_line(module_of(child)).c_str(), one_line(file_of(child)).c_str(),
                  again && child->dep_count > 0 ? "  (dependencies shown above)" : "");
      if (!again)
        children(child, indent + (last ? "    " : "|   "));
    }
  }

  std::set<const qx_dlhandle *> shown_;
};

std::string dot_string(const std::string &text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\')
      out += '\\';
    if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out + "\"";
}

class DotTree {
public:
  void print(qx_dlhandle *root) {
    std::printf("digraph vemi {\n  node [shape=box];\n");
    visit(root);
    std::printf("}\n");
  }

private:
  std::string visit(qx_dlhandle *handle) {
    if (auto known = ids_.find(handle); known != ids_.end())
      return known->second;
    const std::string id = "n" + std::to_string(ids_.size());
    ids_.emplace(handle, id);
    std::printf("  %s [label=%s];\n", id.c_str(),
                dot_string(module_of(handle) + "\n" + file_of(handle)).c_str());
    for (qx_dlhandle *child : dependencies_of(handle)) {
      const std::string child_id = visit(child);
      std::printf("  %s -> %s;\n", id.c_str(), child_id.c_str());
    }
    return id;
  }

  std::map<const qx_dlhandle *, std::string> ids_;
};

} // namespace

int run_tree(const Command &command, const Options &options) {
  Session session(command, options);
  if (!session.ok())
    return exit_failed;

  const std::string &name = options.operands[0];
  Recorder recorder;
  qx_dlhandle *handle = open_name(name, options);
  if (handle == nullptr) {
    const std::string error = take_error();
    const std::string reason = recorder.reason(error);
    report_open_failure(command, name, error, reason);
    return exit_failed;
  }
  if (options.dot)
    DotTree().print(handle);
  else
    TextTree().print(handle);
  return exit_ok;
}

} // namespace vemi_tool
