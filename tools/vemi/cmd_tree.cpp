// vemi tree: the dependency tree of a module as it was opened.
#include <cstdio>
#include <map>
#include <set>

#include "commands.hpp"
#include "internals.hpp"
#include "open_recorded.hpp"

namespace vemi_tool {

namespace {

std::string module_of(const qx_dlhandle *handle) {
  const char *name = info_of(handle).name;
  return name != nullptr ? name : "(program)";
}

std::string file_of(const qx_dlhandle *handle) {
  const char *filename = info_of(handle).filename;
  return filename != nullptr ? filename : "(the program itself)";
}

std::string not_opened(const DependencyOutcome &outcome) {
  return "not opened: " + with_reason(outcome.error, outcome.reason);
}

// A child in the tree: a module that opened, or a dependency that did not.
struct Child {
  // Null marks a dependency that did not open; only then does `failed` mean anything, as an index
  // into the outcomes of the open.
  qx_dlhandle *handle = nullptr;
  std::size_t failed = 0; // the outcome, when there is no handle
};

// The children of the modules of the tree and of the dependencies that did
// not open: the modules first, in the order the descriptor lists them, then
// the dependencies that did not open, in the same order.
class Children {
public:
  // Keeps a reference to `opened`, not a copy, so the result of the open must outlive this object
  // and the printers built on it.
  Children(qx_dlhandle *root, const Opened &opened) : root_(root), opened_(opened) {}

  std::vector<Child> of(qx_dlhandle *handle) const {
    std::vector<Child> list;
    for (qx_dlhandle *dependency : dependencies_of(handle))
      list.push_back({dependency, 0});
    // Listed by the root, or by a dependency that opened as `handle`.
    add_failed(list, [&](int by) {
      // With `by` -1 the entry belongs to the root; with 2 it belongs to the module that
      // dependencies[2] opened as. Comparing handles gathers the failures under one module even if
      // it was listed in several places.
      return by < 0 ? handle == root_
                    : opened_.dependencies[static_cast<std::size_t>(by)].handle == handle;
    });
    return list;
  }

  std::vector<Child> of_failed(std::size_t index) const {
    std::vector<Child> list;
    // Compared as int, so the negative value that stands for the root matches no index.
    add_failed(list, [&](int by) { return by == static_cast<int>(index); });
    return list;
  }

  const DependencyOutcome &outcome(std::size_t index) const { return opened_.dependencies[index]; }

private:
  template <class ListedBy> void add_failed(std::vector<Child> &list, ListedBy listed_by) const {
    for (std::size_t index : opened_.failed)
      if (listed_by(opened_.dependencies[index].listed_by))
        list.push_back({nullptr, index});
  }

  qx_dlhandle *root_;
  const Opened &opened_;
};

class TextTree {
public:
  TextTree(qx_dlhandle *root, const Opened &opened) : root_(root), children_(root, opened) {}

  void print() {
    std::printf("%s  %s\n", one_line(module_of(root_)).c_str(), one_line(file_of(root_)).c_str());
    // Marked as shown before its children are printed, so a dependency that leads back to the root
    // is printed once more but not followed again.
    shown_.insert(root_);
    print_children(children_.of(root_), "");
  }

private:
  void print_children(const std::vector<Child> &list, const std::string &indent) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      const bool last = i + 1 == list.size();
      // `branch` leads to the child itself and `deeper` goes in front of everything below it.
      // Under a child that has later siblings the bar goes on, so its last child is drawn as "|
      // `-- "; under a last child there are only spaces.
      const std::string branch = indent + (last ? "`-- " : "|-- ");
      const std::string deeper = indent + (last ? "    " : "|   ");
      const Child &child = list[i];
      if (child.handle == nullptr) {
        const DependencyOutcome &outcome = children_.outcome(child.failed);
        std::printf("%s%s  %s\n", branch.c_str(), one_line(shown_name(outcome.name)).c_str(),
                    one_line(not_opened(outcome)).c_str());
        // A dependency that did not open can have failures of its own beneath it; these are found
        // by its index, as it has no handle.
        print_children(children_.of_failed(child.failed), deeper);
        continue;
      }
      // insert reports false for a module already in the set. Its line is printed again, but its
      // children are not, which keeps shared subtrees short and ends cycles. The note appears only
      // if it has opened dependencies.
      const bool again = !shown_.insert(child.handle).second;
      std::printf("%s%s  %s%s\n", branch.c_str(), one_line(module_of(child.handle)).c_str(),
                  one_line(file_of(child.handle)).c_str(),
                  again && !dependencies_of(child.handle).empty() ? "  (dependencies shown above)"
                                                                  : "");
      if (!again)
        print_children(children_.of(child.handle), deeper);
    }
  }

  qx_dlhandle *root_;
  Children children_;
  std::set<const qx_dlhandle *> shown_;
};

// Quotes a label for DOT: quotes and backslashes get a backslash in front, and a newline becomes
// the two characters \n, which Graphviz draws as a line break. The text a"b comes out as "a\"b".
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
  DotTree(qx_dlhandle *root, const Opened &opened) : root_(root), children_(root, opened) {}

  void print() {
    std::printf("digraph vemi {\n  node [shape=box];\n");
    visit(root_);
    std::printf("}\n");
  }

private:
  std::string visit(qx_dlhandle *handle) {
    if (auto known = ids_.find(handle); known != ids_.end())
      return known->second;
    std::string id = next_id();
    // The id is stored before the edges are followed, so a cycle that comes back to this module
    // gets the known id instead of recursing for ever.
    ids_.emplace(handle, id);
    std::printf("  %s [label=%s];\n", id.c_str(),
                dot_string(module_of(handle) + "\n" + file_of(handle)).c_str());
    edges(id, children_.of(handle));
    return id;
  }

  // A dependency that did not open: a dashed node of its own, with a dashed
  // edge to it.
  std::string visit_failed(std::size_t index) {
    // Not entered in ids_, so each failed outcome visited gets a new node. The counter is shared
    // with the opened modules, which keeps the ids distinct.
    std::string id = next_id();
    const DependencyOutcome &outcome = children_.outcome(index);
    std::printf("  %s [label=%s, style=dashed];\n", id.c_str(),
                dot_string(shown_name(outcome.name) + "\n" + not_opened(outcome)).c_str());
    edges(id, children_.of_failed(index));
    return id;
  }

  void edges(const std::string &id, const std::vector<Child> &list) {
    for (const Child &child : list) {
      if (child.handle != nullptr) {
        // The visit prints the child's node and all below it before this edge is written. A module
        // seen earlier prints nothing new but still returns its id, so a shared dependency is one
        // node with several edges into it.
        const std::string child_id = visit(child.handle);
        std::printf("  %s -> %s;\n", id.c_str(), child_id.c_str());
      } else {
        const std::string child_id = visit_failed(child.failed);
        std::printf("  %s -> %s [style=dashed];\n", id.c_str(), child_id.c_str());
      }
    }
  }

  // The count is raised after use, so the root is n0 and the next node visited n1.
  std::string next_id() { return "n" + std::to_string(count_++); }

  qx_dlhandle *root_;
  Children children_;
  std::map<const qx_dlhandle *, std::string> ids_;
  std::size_t count_ = 0;
};

} // namespace

int run_tree(const Command &command, const Options &options) {
  const std::string &name = options.operands[0];
  Recorder recorder;
  // Must stay alive until the printing is done, as both printers refer to it through Children.
  const Opened opened = open_recorded(name, options, recorder);
  if (opened.handle == nullptr) {
    report_open_failure(command, name, opened.error, opened.detail, opened.note);
    return exit_failed;
  }
  if (options.dot)
    DotTree(opened.handle, opened).print();
  else
    TextTree(opened.handle, opened).print();
  return exit_ok;
}

} // namespace vemi_tool
