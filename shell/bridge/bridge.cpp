/*
 * Answers a page call through claim(), whose atomic swap from false to true succeeds once, so
 * later answers and the destructor do nothing.
 */
#include "shell/bridge/bridge.hpp"

namespace installer {

Responder::~Responder() {
  if (claim()) settle_(false, "the call ended without an answer");
}

bool Responder::claim() {
  bool expected = false;
  return settled_.compare_exchange_strong(expected, true);
}

void Responder::resolve(const Json& result) {
  if (claim()) settle_(true, json_text(result));
}

void Responder::reject(std::string error) {
  if (claim()) settle_(false, std::move(error));
}

}  // namespace installer
