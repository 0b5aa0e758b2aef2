// An error whose message is meant for the user and is sent as the reply's
// "error" text unchanged.
export class RpcError extends Error {}

export const LOCKED = 'Konfiguration ist gesperrt. Bitte zuerst entsperren.';
export const RUN_BUSY = 'Es läuft bereits ein Abruf.';
