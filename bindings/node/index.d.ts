// Type declarations of ferok-plugin: verification of ferok plugin uploads
// and publisher key challenges through the installed libferok-plugin.

/// <reference types="node" />

export type Bytes = Buffer | Uint8Array;
export type Text = string | Bytes;

/** The library's stable reason codes (FEROK_R_*). */
export declare const Reason: Readonly<{
  OK: 0; TOO_LARGE: 1; SYNTAX: 2; TOO_DEEP: 3; TRAILING_DATA: 4; DUPLICATE_NAME: 5; INVALID_UTF8: 6;
  LONE_SURROGATE: 7; NOT_AN_OBJECT: 8; INTEGRITY_MISSING: 9; FORBIDDEN_VALUE: 10; NAMESPACE_MISSING: 11;
  INTEGRITY_MALFORMED: 12; UNSUPPORTED_ALGORITHM: 13; WRONG_NAMESPACE: 14; WRONG_KEY: 15;
  MALFORMED_DIGEST: 16; PAYLOAD_MISMATCH: 17; MALFORMED_SIGNATURE: 18; BAD_SIGNATURE: 19;
  NAMESPACE_NOT_EXPECTED: 20; NOT_A_CHALLENGE: 21; CHALLENGE_FOR_OTHER_KEY: 22; CHALLENGE_TEXT_INVALID: 23;
  MALFORMED_CHALLENGE_SIGNATURE: 24; BAD_CHALLENGE_SIGNATURE: 25; MALFORMED_PUBLIC_KEY: 26;
  INVALID_ARGUMENT: 27; BUFFER_TOO_SMALL: 28; OUT_OF_MEMORY: 29; INTERNAL: 30; WEAK_PUBLIC_KEY: 31;
  WEAK_SIGNATURE: 32; CHALLENGE_FOR_OTHER_NAMESPACE: 33; CHALLENGE_NOT_ISSUED_HERE: 34; CHALLENGE_EXPIRED: 35;
}>;

/** A refusal: code (a Reason number), reason (its fixed text), message (the library's message, exact). */
export declare class Refused extends Error {
  readonly code: number;
  readonly reason: string;
}

/** What a verified manifest is: what a service stores with the upload. */
export interface Verification {
  namespace: string;
  keyId: string;
  /** null for a challenge */
  payloadSha256: Buffer | null;
  publicKey: Buffer;
  keyIndex: number;
}

/** What a manifest's integrity block names, not verified. */
export interface IntegrityPeek {
  namespace: string;
  keyId: string;
  algorithm: string;
}

/** A challenge as issued: its bytes (what is signed; keep them) and its text (what the site shows). */
export interface Challenge {
  bytes: Buffer;
  text: string;
}

export interface VerifyOptions {
  /** The namespace of the account uploading: required unless anyNamespace is true. */
  namespace?: Text;
  anyNamespace?: boolean;
  /** The longest manifest read, in bytes (default 64 MiB). */
  maxSize?: number;
}

/** A publisher's registered public keys, for verifying across a key rotation. */
export declare class Keyring {
  constructor(keys?: Iterable<Bytes>);
  /** Adds a key (Refused WEAK_PUBLIC_KEY for one anyone can sign under); returns its index. */
  add(publicKey: Bytes): number;
  readonly size: number;
  key(index: number): Buffer | undefined;
}

export declare function load(file?: string): unknown;
export declare function reasonText(code: number): string;
export declare function libraryVersion(): string;
export declare function parsePublicKeyText(text: Text): Buffer;
export declare function publicKeyText(publicKey: Bytes): string;
export declare function keyId(namespace: Text, publicKey: Bytes): string;
export declare function canonicalPayload(manifest: Text, maxSize?: number): Buffer;
export declare function canonicalPayloadSha256(manifest: Text, maxSize?: number): Buffer;
export declare function verifyManifest(manifest: Text, key: Bytes | Keyring, options: VerifyOptions): Verification;
export declare function peekIntegrity(manifest: Text, maxSize?: number): IntegrityPeek;
export declare function newChallenge(namespace: Text, publicKey: Bytes, issuerData?: Bytes): Challenge;
export declare function parseChallengeText(text: Text): Buffer;
export declare function parseSignatureText(text: Text): Buffer;
export declare function verifyChallenge(challenge: Bytes, signature: Bytes, publicKey: Bytes, namespace: Text): string;

export declare const PUBLIC_KEY_SIZE: 32;
export declare const SIGNATURE_SIZE: 64;
export declare const SHA256_SIZE: 32;
export declare const CHALLENGE_MAX_ISSUER_DATA_SIZE: 1024;
