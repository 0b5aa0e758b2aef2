// An error whose message is meant for the user and is sent as the reply's
// "error" text unchanged. `field` names the member of an account the refusal
// is about ("id", "label", "source", "folder", "credentials", "disabled"), or
// is null when it is about none; "checkAccountChange" hands it to the page.
export class RpcError extends Error {
  constructor(message, { field = null } = {}) {
    super(message);
    this.field = field;
  }
}

export const LOCKED = 'Konfiguration ist gesperrt. Bitte zuerst entsperren.';
export const RUN_BUSY = 'Es läuft bereits ein Abruf.';
