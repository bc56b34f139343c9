// Phone enrolment and the device name published to the account.
//
// request_enroll_code(phone): POST /v1/enroll {"phone"} without authorization. A transport
//   failure is "could not reach the Brindlecove server" (cause attached); HTTP 429 is "a code was
//   just sent — wait a minute before requesting another" whatever the body says; any other answer
//   goes through read_api_response and its body is dropped.
// verify_enroll_code(phone, code): POST /v1/verify {"code", "device_id", "phone"} (this device's
//   id) without authorization; the answer must be an object whose "token" is a string ("bad
//   server response", nothing stored); then `cloud_token`, then `cloud_phone` are stored.
// publish_device_name: none when no account is cached; otherwise needs `cloud_token` ("this
//   device is not linked to an account"), checks the device name (check_device_name), POSTs
//   /v1/account/device-name {"device_name"} ("could not publish this device name" on a transport
//   failure), reads the AccountProfile ("bad account response") and adopts its devices.
//
// The phone and code go out as given; the token is never part of any text this produces.
// Thread: blocking; for the blocking pool.
#pragma once

#include <optional>
#include <string_view>

#include "core/cloud/account_records.hpp"
#include "core/engine/error.hpp"

namespace bc::core::cloud {

using engine::Result;

Result<void> request_enroll_code(std::string_view phone);
Result<void> verify_enroll_code(std::string_view phone, std::string_view code);
Result<std::optional<AccountProfile>> publish_device_name();

}  // namespace bc::core::cloud
