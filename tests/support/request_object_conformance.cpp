// Runs the request-object case table against the platform's own object,
// wherever that platform's test file says the loopback routes are.
#include "test_support/request_object_cases.h"

namespace fuelcard::test_support {
namespace {

class RequestObjectConformance : public ::testing::TestWithParam<RequestObjectCase> {
 protected:
  static void SetUpTestSuite() { init_web_platform(); }
};

TEST_P(RequestObjectConformance, AnswersAsEveryRequestObjectMust) {
  const RequestObjectCase& c = GetParam();
  WebRequestArgs args;
  c.arrange(args, conformance_shop());
  const Bytes body = web_request(args);
  c.check(args, body);
}

INSTANTIATE_TEST_SUITE_P(Cases, RequestObjectConformance,
                         ::testing::ValuesIn(request_object_cases()), row_name<RequestObjectCase>);

}  // namespace
}  // namespace fuelcard::test_support
