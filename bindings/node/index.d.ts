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

export type ReasonName = keyof typeof Reason;

/** Whose fault a reason is: the library's reason classes. */
export declare const ReasonClass: Readonly<{ OK: 'ok'; UPLOAD: 'upload'; CALLER: 'caller'; LIBRARY: 'library' }>;
export type ReasonClassName = 'ok' | 'upload' | 'caller' | 'library';

/**
 * A refusal, as Node's own errors are: code, the reason's stable name
 * ('PAYLOAD_MISMATCH'); errno, its number (a Reason value); reasonClass,
 * whose fault; reason, its fixed text; message, the library's message,
 * exact; offset, where a refusal of the strict reading was met. An
 * INVALID_ARGUMENT refusal is an InvalidArgument (a RangeError), and
 * instanceof Refused too.
 */
export declare class Refused extends Error {
  readonly code: ReasonName | string;
  readonly errno: number;
  readonly reasonClass: ReasonClassName;
  readonly reason: string;
  /**
   * For a refusal of the strict reading of a manifest (SYNTAX, TOO_DEEP,
   * DUPLICATE_NAME, INVALID_UTF8, LONE_SURROGATE, TRAILING_DATA), the byte
   * offset from its start where it was met (its length when it ends too
   * soon); undefined for every other refusal.
   */
  readonly offset?: number;
  /** For a key lookup that threw (verifyManifestLookup): what it threw. Not set otherwise. */
  cause?: unknown;
}

/** A refusal of INVALID_ARGUMENT, the caller's mistake found by the library. */
export declare class InvalidArgument extends RangeError {
  readonly code: 'INVALID_ARGUMENT';
  readonly errno: 27;
  readonly reasonClass: 'caller';
  readonly reason: string;
  /** Never set: a mistake of the caller's has no place in the manifest. */
  readonly offset?: undefined;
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
  /** The namespace of the account uploading: required unless anyNamespace is true, and not both; empty is missing. */
  namespace?: Text;
  anyNamespace?: boolean;
  /** The longest manifest read, in bytes (0 or absent: 64 MiB). */
  maxSize?: number;
}

/**
 * A service's lookup of the key registered under a manifest's key
 * identifier (integrity.key_id) in its namespace (metadata.publisher.id):
 * the key's 32 bytes, or null or undefined when none is registered. It
 * answers at once (a promise is a failed lookup); what it throws is a
 * Refused INTERNAL whose cause is the thrown value.
 */
export type KeyLookup = (keyId: string, namespace: string) => Bytes | null | undefined;

/** Unix seconds, or a Date. */
export type Time = number | Date;

/** A publisher's registered public keys, for verifying across a key rotation. */
export declare class Keyring {
  constructor(keys?: Iterable<Bytes>);
  /** Adds a key (Refused WEAK_PUBLIC_KEY for one anyone can sign under); returns its index. */
  add(publicKey: Bytes): number;
  /** Removes the key (the first equal one); returns the index it had. Refused INVALID_ARGUMENT when absent. */
  remove(publicKey: Bytes): number;
  /** Releases its memory; later uses throw an Error with code 'ERR_KEYRING_CLOSED'. */
  close(): void;
  readonly closed: boolean;
  readonly size: number;
  key(index: number): Buffer | undefined;
  keys(): Buffer[];
}

export declare function load(file?: string): unknown;
export declare function reasonText(code: number): string;
export declare function reasonName(code: number): ReasonName | null;
export declare function reasonClass(code: number): ReasonClassName | null;
export declare function libraryVersion(): string;
export declare function parsePublicKeyText(text: Text): Buffer;
export declare function publicKeyText(publicKey: Bytes): string;
export declare function keyId(namespace: Text, publicKey: Bytes): string;
export declare function canonicalPayload(manifest: Text, maxSize?: number): Buffer;
export declare function canonicalPayloadSha256(manifest: Text, maxSize?: number): Buffer;
export declare function verifyManifest(manifest: Text, key: Bytes | Keyring, options: VerifyOptions): Verification;
/** verifyManifest on another thread: the same result, the event loop free meanwhile. */
export declare function verifyManifestAsync(manifest: Text, key: Bytes | Keyring, options: VerifyOptions): Promise<Verification>;
/**
 * verifyManifest against the key lookup finds for the manifest's key
 * identifier, the manifest read once; lookup is called at most once,
 * where the key is picked (never for a manifest refused before).
 */
export declare function verifyManifestLookup(manifest: Text, lookup: KeyLookup, options: VerifyOptions): Verification;
export declare function peekIntegrity(manifest: Text, maxSize?: number): IntegrityPeek;
export declare function newChallenge(namespace: Text, publicKey: Bytes, issuerData?: Bytes): Challenge;
export declare function parseChallengeText(text: Text): Buffer;
export declare function parseSignatureText(text: Text): Buffer;
export declare function verifyChallenge(challenge: Bytes, signature: Bytes, publicKey: Bytes, namespace: Text): string;
export declare function newSealedChallenge(namespace: Text, publicKey: Bytes, serviceKey: Bytes, notAfter: Time): Challenge;
export declare function verifySealedChallenge(challenge: Bytes, signature: Bytes, publicKey: Bytes, namespace: Text,
  serviceKey: Bytes, now?: Time): string;

export declare const PUBLIC_KEY_SIZE: 32;
export declare const SIGNATURE_SIZE: 64;
export declare const SHA256_SIZE: 32;
export declare const CHALLENGE_MAX_ISSUER_DATA_SIZE: 1024;
export declare const CHALLENGE_SEAL_KEY_MIN_SIZE: 32;
