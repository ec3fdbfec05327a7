#pragma once
// A problem with the configuration or the inputs; the generator prints it and
// fails the build.
#include <stdexcept>
#include <string>

namespace vorlind::contextgen {

class GeneratorError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace vorlind::contextgen
