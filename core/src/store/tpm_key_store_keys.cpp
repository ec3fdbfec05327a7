// TpmKeyStore key operations: listing, lookup, create, delete, sign.
