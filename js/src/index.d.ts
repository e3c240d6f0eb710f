// SPDX-License-Identifier: MIT
/** The library's status names, as vemto.h numbers them. */
export type VemtoStatus =
  | "read_error"
  | "write_error"
  | "damaged"
  | "input_changed"
  | "too_large"
  | "out_of_memory"
  | "trailing_data"
  | "temporary_write_error"
  | "output_too_small"
  | "invalid_argument"
  | "unknown_error";

/** A failure of the codec, with the library's status name and message. */
export declare class VemtoError extends Error {
  readonly name: "VemtoError";
  /** The status name, e.g. "damaged". */
  readonly status: VemtoStatus;
}

export interface Options {
  /**
   * Called with the plain bytes done so far and their total: after the
   * first step, each time the count passes a multiple of 1024, and with the
   * total once the run is over.
   */
  onProgress?: (done: number, total: number) => void;
}

export type Bytes = Uint8Array | ArrayBuffer | ArrayBufferView;

/** Packs `data`; the same bytes as `vemto e` writes. */
export declare function compress(data: Bytes, options?: Options): Promise<Uint8Array>;

/** Expands a packed file. */
export declare function decompress(data: Bytes, options?: Options): Promise<Uint8Array>;

/**
 * Packs a stream of `plainSize` plain bytes. Cancelling its readable side or
 * aborting its writable side ends the run and frees its memory in the
 * module, as its end or a failure does.
 */
export declare function compressStream(plainSize: number, options?: Options): TransformStream<Bytes, Uint8Array>;

/** Expands a stream of packed bytes; cancelled or aborted, it frees its memory too. */
export declare function decompressStream(options?: Options): TransformStream<Bytes, Uint8Array>;

/** The version of the codec, "major.minor.patch". */
export declare function version(): Promise<string>;
