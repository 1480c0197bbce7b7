#pragma once

#include <libsecret/secret.h>

namespace tovel {

// The schema of every item of ours in the Secret Service: two string attributes,
// "service" and "account", under the name LibsecretSecretStore::schemaName.
const SecretSchema& libsecretSchema();

}  // namespace tovel
