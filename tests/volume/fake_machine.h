// Installs a fresh in-memory storage as the platform for one test.
#pragma once

#include <memory>

#include "platform/fake/fake_storage.h"
#include "platform/platform.h"

namespace testutil {

class FakeMachine {
 public:
  FakeMachine() {
    auto p = std::make_unique<platform::Platform>();
    p->storage = storage_;
    platform::install(std::move(p));
  }
  // Back to the default platform, built on next use.
  ~FakeMachine() { platform::install(nullptr); }

  platform::fake::FakeStorage& storage() { return *storage_; }

 private:
  std::shared_ptr<platform::fake::FakeStorage> storage_ =
      std::make_shared<platform::fake::FakeStorage>();
};

}  // namespace testutil
