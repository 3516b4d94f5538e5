#pragma once
// The CloudError a call throws, for tests that look at its kind, retry wait or sign-in address.
#include <gtest/gtest.h>

#include "platform/cloud/cloud_database.h"

namespace sonvella::testing {

template <typename Call>
cloud::CloudError cloudErrorOf(Call&& call) {
  try {
    call();
  } catch (const cloud::CloudError& error) {
    return error;
  }
  ADD_FAILURE() << "no CloudError";
  return cloud::CloudError(cloud::CloudErrorKind::internalError, "none");
}

}  // namespace sonvella::testing
