// TpmKeyStore policy operations: status, unlock/lock, set-up, retry, quarantine recovery.
