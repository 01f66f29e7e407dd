// The application's shared state, keyed by type. The first registration of a type stays: registering the
// same type again drops the new object and keeps the one every holder already shares.
#pragma once

#include <cxxabi.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <vector>

namespace vel::desktop {

class StateRegistry {
 public:
  // True when `value` was registered; false when an object of this type was there already (kept).
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lk(mu_);
    bool added =
        states_.try_emplace(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value)))
            .second;
    if (added) names_.push_back(ShortName(typeid(T).name()));
    return added;
  }
  // The registered types' names without their namespaces, in the order they were registered.
  std::vector<std::string> names() const {
    std::lock_guard lk(mu_);
    return names_;
  }
  // The registered object, or null.
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lk(mu_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  // "vel::x::Setup" for the mangled name of x::Setup becomes "Setup".
  static std::string ShortName(const char* mangled) {
    int status = 0;
    char* full = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string name = status == 0 && full ? full : mangled;
    std::free(full);
    size_t depth = 0, cut = 0;
    for (size_t i = 0; i < name.size(); ++i) {
      if (name[i] == '<') ++depth;
      if (name[i] == '>' && depth > 0) --depth;
      if (depth == 0 && name[i] == ':' && i + 1 < name.size() && name[i + 1] == ':') cut = i + 2;
    }
    return name.substr(cut);
  }

  mutable std::mutex mu_;
  std::map<std::type_index, std::shared_ptr<void>> states_;
  std::vector<std::string> names_;
};

}  // namespace vel::desktop
