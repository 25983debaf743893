// fake_uia.hpp: an in-memory accessibility tree for the tests, behind the same seam as the
// desktop's. Elements are named by their runtime id; a tree is built with `add`.
#pragma once

#include <map>

#include "daemon/computer/uia.hpp"

namespace yw::daemon::computer::testing {

class FakeUia final : public Uia {
 public:
  struct Element {
    OutlineNode node;  // without children or target
    std::vector<std::int32_t> children;
  };

  // Adds element `id` under `parent` (0: a root) and gives its target.
  RefTarget add(std::int32_t id, std::int32_t parent, OutlineNode node) {
    elements_[id].node = std::move(node);
    if (parent != 0) elements_[parent].children.push_back(id);
    return target(id);
  }
  static RefTarget target(std::int32_t id) {
    auto handle = std::make_shared<ElementHandle>();
    handle->runtime_id = {42, id};
    handle->pid = 100;
    return ElementTarget{std::move(handle)};
  }
  void remove(std::int32_t id) { elements_.erase(id); }
  std::optional<RefTarget> focus;
  std::size_t describes = 0;

  std::optional<Described> describe(const RefTarget& t, bool with_children) override {
    ++describes;
    auto it = elements_.find(id_of(t));
    if (it == elements_.end()) return std::nullopt;
    Described d{it->second.node, {}};
    d.node.target = t;
    if (with_children) {
      for (std::int32_t c : it->second.children) d.children.push_back(target(c));
    }
    return d;
  }
  bool same_target(const RefTarget& a, const RefTarget& b) override {
    if (a.index() != b.index()) return false;
    if (const auto* app = std::get_if<AppTarget>(&a)) return app->pid == std::get<AppTarget>(b).pid;
    return std::get<ElementTarget>(a).element->runtime_id == std::get<ElementTarget>(b).element->runtime_id;
  }
  std::optional<RefTarget> focused() override { return focus; }

  // The apps and the process in front, for the steps that find apps.
  std::vector<AppInfo> apps;
  std::optional<std::uint32_t> front_pid;
  Result<std::vector<AppInfo>> list_apps(bool) override { return apps; }
  std::optional<std::uint32_t> frontmost_pid() override { return front_pid; }
  // The window elements of each app, by process id.
  std::map<std::uint32_t, std::vector<RefTarget>> windows;
  Result<std::vector<RefTarget>> app_windows(const RefTarget& app) override {
    const auto* target = std::get_if<AppTarget>(&app);
    if (!target) return fail("not an app");
    auto it = windows.find(target->pid);
    return it == windows.end() ? std::vector<RefTarget>{} : it->second;
  }
  std::optional<std::string> exe_name(std::uint32_t pid) override {
    for (const AppInfo& a : apps)
      if (a.pid == pid) return a.name;
    return std::nullopt;
  }

 private:
  static std::int32_t id_of(const RefTarget& t) {
    const auto* e = std::get_if<ElementTarget>(&t);
    return e && e->element->runtime_id.size() == 2 ? e->element->runtime_id[1] : -1;
  }
  std::map<std::int32_t, Element> elements_;
};

inline OutlineNode node(std::string role, std::string name = {}, std::uint16_t states = 0) {
  OutlineNode n;
  n.role = std::move(role);
  n.name = std::move(name);
  n.states = states;
  return n;
}

}  // namespace yw::daemon::computer::testing
