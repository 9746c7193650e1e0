/* SPDX-License-Identifier: Apache-2.0 */
// The rows of the benchmark, one list per family.
#pragma once

#include <span>

#include "harness.h"

namespace tessra::bench {

// TLS adapter: handshakes by chain length, resumption, transfers, a connection's heap.
std::span<const Row> tls_rows();
// PKI toolkit: a CA bundle walked by index, certificate objects and their getters, chain
// validation against a hashed directory, a PKCS#12 file walked bag by bag.
std::span<const Row> pki_rows();

}  // namespace tessra::bench
