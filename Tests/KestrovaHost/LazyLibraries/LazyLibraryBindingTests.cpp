// Libraries bound on first call: each case runs in a forked child, where nothing has been bound yet.
#include <gtest/gtest.h>

#ifdef KESTROVA_LAZY_LIBRARIES_TESTED

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <cairo.h>

#include "Support/ForkedChildren.h"
#include "Support/TemporaryDirectory.h"

// Checks that calls into cairo and libXau reach a library that is loaded only when first called,
// and that a missing one ends the process as the system loader would. Each test passes a lambda to
// runInChild and compares the outcome with an expected status. Failed checks return their own
// nonzero number, so the status tells which step went wrong. Assertions about the library stay
// inside the child, because a call in the parent would bind it for later children too.
extern "C" char* XauFileName(void);

namespace kestrova::testing {
namespace {

// RTLD_NOLOAD gives a handle only if the library is already in the process, so asking does not
// load it. That handle still adds a reference, which dlclose gives back.
bool isMapped(const char* soname) {
    void* handle = ::dlopen(soname, RTLD_LAZY | RTLD_NOLOAD);
    if (handle) ::dlclose(handle);
    return handle != nullptr;
}

TEST(LazyLibraryBinding, TheLibraryIsMappedAtItsFirstCallAndAnswersAsItself) {
    EXPECT_EQ(runInChild([] {
                  // This has to come before any cairo call: were the library mapped already, the
                  // check after the first call would prove nothing.
                  if (isMapped("libcairo.so.2")) return 1;
                  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 4, 3);
                  if (!isMapped("libcairo.so.2")) return 2;
                  const bool sized = cairo_image_surface_get_width(surface) == 4 &&
                                     cairo_image_surface_get_height(surface) == 3;
                  cairo_surface_destroy(surface);
                  return sized ? 0 : 3;
              }),
              0);
}

TEST(LazyLibraryBinding, FloatingPointAndPointerArgumentsReachTheFunction) {
    EXPECT_EQ(runInChild([] {
                  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 2, 2);
                  cairo_t* context = cairo_create(surface);
                  // The first call of each of these is bound with its arguments in flight.
                  cairo_set_source_rgba(context, 0.25, 0.5, 0.75, 0.125);
                  double red = 0, green = 0, blue = 0, alpha = 0;
                  const cairo_status_t status =
                      cairo_pattern_get_rgba(cairo_get_source(context), &red, &green, &blue, &alpha);
                  cairo_matrix_t matrix;
                  // The order is xx, yx, xy, yy, x0, y0, so six different values reveal a swapped
                  // or lost argument. All the numbers here are exact in binary, which makes
                  // comparing with == sound.
                  cairo_matrix_init(&matrix, 1.5, 2.5, 3.5, 4.5, 5.5, 6.5);
                  cairo_destroy(context);
                  cairo_surface_destroy(surface);
                  const bool same = status == CAIRO_STATUS_SUCCESS && red == 0.25 && green == 0.5 && blue == 0.75 &&
                                    alpha == 0.125 && matrix.xx == 1.5 && matrix.yx == 2.5 && matrix.xy == 3.5 &&
                                    matrix.yy == 4.5 && matrix.x0 == 5.5 && matrix.y0 == 6.5;
                  return same ? 0 : 1;
              }),
              0);
}

TEST(LazyLibraryBinding, FirstCallsFromSeveralThreadsAtOnceAllArrive) {
    EXPECT_EQ(runInChild([] {
                  std::atomic<int> ready = 0;
                  std::atomic<int> right = 0;
                  std::vector<std::thread> threads;
                  for (int index = 0; index < 8; ++index) {
                      threads.emplace_back([&] {
                          // Each thread counts itself in and spins until all eight have, so the
                          // first calls come as close together as possible.
                          ++ready;
                          while (ready < 8) std::this_thread::yield();
                          // The macros come from the header at compile time and the functions from
                          // the loaded library, so a match shows that the call arrived and
                          // returned its real result.
                          if (cairo_version() == CAIRO_VERSION &&
                              std::string(cairo_version_string()) == CAIRO_VERSION_STRING) {
                              ++right;
                          }
                      });
                  }
                  for (std::thread& thread : threads) thread.join();
                  return right == 8 ? 0 : 1;
              }),
              0);
}

TEST(LazyLibraryBinding, AMissingLibraryEndsTheProgramWithTheLoadersLineAndStatus) {
    TemporaryDirectory folder;
    const std::string errors = (folder / "stderr.txt").string();
    EXPECT_EQ(runInChild([&] {
                  // The redirection happens in the child alone, and the parent's stderr stays as
                  // it was.
                  const int file = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                  ::dup2(file, STDERR_FILENO);
                  (void)XauFileName();
                  // Reached only if the call returned, and 0 then fails against the expected 127.
                  return 0;
              }),
              127);
    std::ifstream stream(errors);
    std::stringstream text;
    text << stream.rdbuf();
    // The forked child shares the parent's program name, so the parent can build the expected
    // line. The whole file is compared, so any further output fails the test too.
    EXPECT_EQ(text.str(), std::string(program_invocation_name) +
                              ": error while loading shared libraries: libkestrova-test-missing.so.0: cannot open "
                              "shared object file: No such file or directory\n");
}

} // namespace
} // namespace kestrova::testing

#endif
