// A test suite whose tests share one image machine: built once before the
// first test by `Suite::build`, installed as the platform before each test.
#pragma once

#include <gtest/gtest.h>

#include "tests/volume/image_machine.h"

namespace testutil {

template <class Suite>
class ImageSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    machine = new ImageMachine();
    Suite::build(*machine);
  }
  static void TearDownTestSuite() {
    delete machine;
    machine = nullptr;
  }
  void SetUp() override { machine->activate(); }

  static inline ImageMachine* machine = nullptr;
};

}  // namespace testutil
