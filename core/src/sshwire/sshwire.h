#pragma once
// Everything of the SSH wire module: encoding, blobs, fingerprints, host-key
// reduction and signature verification.
#include "sshwire/blobs.h"
#include "sshwire/host_key.h"
#include "sshwire/verify.h"
#include "sshwire/wire.h"
