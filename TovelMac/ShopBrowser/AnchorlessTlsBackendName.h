#pragma once

// The name under which the anchorless TLS module offers its backend to GIO.
#define TOVEL_ANCHORLESS_TLS_BACKEND "halcyra-tovel-anchorless"
