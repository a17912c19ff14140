// SPDX-License-Identifier: MIT
#include "state/per_user_state.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "state/per_user_state_keys.h"

namespace {

// A value read and replaced under a lock of its own. A reader gets its own
// copy; the replaced value is released after the lock is let go.
template <class T>
class Guarded {
 public:
  T load() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void store(T value) {
    std::lock_guard lock(mutex_);
    std::swap(value_, value);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

// The field behind a property: a boolean is atomic by itself, a string or
// the array is guarded.
template <class T>
struct FieldOf {
  using type = Guarded<T>;
};
template <>
struct FieldOf<bool> {
  using type = std::atomic<bool>;
};

struct Observer {
  VFPerUserState::WatchToken token;
  std::string property;
  std::shared_ptr<const VFPerUserState::Watcher> watcher;
};

// Derived properties and what they depend on; a change of a dependency is
// reported to the derived property's watchers too.
struct Derived {
  const char* property;
  std::set<std::string> (*dependsOn)();
};
const Derived kDerived[] = {
    {"isNewUserAccount", &VFPerUserState::keyPathsForValuesAffectingIsNewUserAccount},
};

// property -> the derived properties that change with it.
const std::multimap<std::string, std::string, std::less<>>& affectedBy() {
  static const auto* table = [] {
    auto* map = new std::multimap<std::string, std::string, std::less<>>();
    for (const auto& derived : kDerived) {
      for (const auto& dependency : derived.dependsOn()) map->emplace(dependency, derived.property);
    }
    return map;
  }();
  return *table;
}

}  // namespace

// The value type of each kind of row in the key list.
#define VF_TYPE_String VFPerUserState::String
#define VF_TYPE_Boolean bool
#define VF_TYPE_Array VFPerUserState::Array
#define VF_TYPE_Integer VFPerUserState::Integer

struct VFPerUserState::Fields {
#define VF_FIELD(kind, key, name, Name, flags, clear) FieldOf<VF_TYPE_##kind>::type name{};
  VF_PER_USER_STATE_KEYS(VF_FIELD)
#undef VF_FIELD

  StoreMemory storeMemory;

  std::mutex observersMutex;
  std::vector<Observer> observers;
  WatchToken nextToken = 1;
};

VFPerUserState::VFPerUserState() : fields_(std::make_unique<Fields>()) {}
VFPerUserState::~VFPerUserState() = default;

VFPerUserState::StoreMemory& VFPerUserState::storeMemory() const { return fields_->storeMemory; }

#define VF_DEFINE(kind, key, name, Name, flags, clear)                          \
  VF_TYPE_##kind VFPerUserState::name() const { return fields_->name.load(); } \
  void VFPerUserState::set##Name(VF_TYPE_##kind value) {                       \
    constexpr std::size_t row = vfstate::rowOf(#name);                         \
    static_assert(row < vfstate::kKeyTable.size());                            \
    fields_->name.store(std::move(value));                                     \
    fields_->storeMemory.sets[row].fetch_add(1, std::memory_order_release);    \
    didChange(#name);                                                          \
  }
VF_PER_USER_STATE_KEYS(VF_DEFINE)
#undef VF_DEFINE

VFPerUserState::WatchToken VFPerUserState::addObserver(std::string property, Watcher watcher) {
  auto shared = std::make_shared<const Watcher>(std::move(watcher));
  std::lock_guard lock(fields_->observersMutex);
  WatchToken token = fields_->nextToken++;
  fields_->observers.push_back(Observer{token, std::move(property), std::move(shared)});
  return token;
}

void VFPerUserState::removeObserver(WatchToken token) {
  std::shared_ptr<const Watcher> released;  // destroyed after the lock is let go
  std::lock_guard lock(fields_->observersMutex);
  auto& observers = fields_->observers;
  auto it = std::find_if(observers.begin(), observers.end(),
                         [token](const Observer& o) { return o.token == token; });
  if (it == observers.end()) return;
  released = std::move(it->watcher);
  observers.erase(it);
}

void VFPerUserState::didChange(std::string_view property) const {
  std::vector<std::pair<std::string, std::shared_ptr<const Watcher>>> due;
  {
    std::lock_guard lock(fields_->observersMutex);
    if (fields_->observers.empty()) return;
    auto [first, last] = affectedBy().equal_range(property);
    for (const auto& observer : fields_->observers) {
      bool affected = observer.property == property;
      for (auto it = first; !affected && it != last; ++it) affected = observer.property == it->second;
      if (affected) due.emplace_back(observer.property, observer.watcher);
    }
  }
  // Called outside the lock, so that a watcher may use the record freely.
  for (const auto& [name, watcher] : due) {
    if (*watcher) (*watcher)(*this, name);
  }
}
