// An allocator for small objects that are made and dropped over and over on
// one thread, such as the state of each Redis command (through
// std::allocate_shared): freed blocks of its type are kept, a few dozen at
// most, for the next allocation instead of going back to malloc.
#pragma once

#include <cstddef>
#include <new>
#include <vector>

namespace dravo::runtime {

template <class T>
class RecyclingAllocator {
 public:
  using value_type = T;

  RecyclingAllocator() = default;
  template <class U>
  RecyclingAllocator(const RecyclingAllocator<U>&) {}  // NOLINT: rebinding is implicit

  T* allocate(std::size_t n) {
    if (n == 1) {
      std::vector<void*>& kept = Kept();
      if (!kept.empty()) {
        void* block = kept.back();
        kept.pop_back();
        return static_cast<T*>(block);
      }
    }
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }

  void deallocate(T* block, std::size_t n) {
    if (n == 1) {
      std::vector<void*>& kept = Kept();
      if (kept.size() < kKeep) {
        kept.push_back(block);
        return;
      }
    }
    ::operator delete(block);
  }

  friend bool operator==(const RecyclingAllocator&, const RecyclingAllocator&) { return true; }

 private:
  static constexpr std::size_t kKeep = 64;

  struct Blocks {
    Blocks() { list.reserve(kKeep); }
    ~Blocks() {
      for (void* block : list) ::operator delete(block);
    }
    std::vector<void*> list;
  };

  static std::vector<void*>& Kept() {
    thread_local Blocks blocks;
    return blocks.list;
  }
};

}  // namespace dravo::runtime
