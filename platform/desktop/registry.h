// The application's shared state, keyed by type. The first registration of a type stays: registering the
// same type again drops the new object and keeps the one every holder already shares.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <typeindex>

namespace vel::desktop {

class StateRegistry {
 public:
  // True when `value` was registered; false when an object of this type was there already (kept).
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lk(mu_);
    return states_.try_emplace(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value)))
        .second;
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
  mutable std::mutex mu_;
  std::map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace vel::desktop
