// The user's part in an order the bank wants approved: a TAN typed into the
// window (its photoTAN image shown where the bank sends one, when its size
// is sane), or an approval
// in the bank's app, which is polled until the bank sees it, the user
// cancels, or the time limit passes.
import { sleep } from '../../sleep.mjs';
import { ProviderError } from '../common.mjs';
import { ApprovalCancelled, ApprovalTimedOut } from './errors.mjs';
import { bankText } from './text.mjs';

const APPROVAL_LIMIT_MS = 5 * 60_000;
const PNG_SIGNATURE = Buffer.from('89504e470d0a1a0a', 'hex');
// The largest photoTAN image shown: a few hundred pixels each way is usual;
// the page would spend width × height × 4 bytes on it.
const PHOTO_MAX_SIDE = 2000;

// The PNG's width and height from its header (IHDR, the first chunk), or
// undefined for bytes that are not a PNG.
export function pngSize(bytes) {
  if (bytes.length < 24 || !bytes.subarray(0, 8).equals(PNG_SIGNATURE)) return undefined;
  if (bytes.toString('latin1', 12, 16) !== 'IHDR') return undefined;
  return { width: bytes.readUInt32BE(16), height: bytes.readUInt32BE(20) };
}

// The photoTAN image as a data URL for the page; undefined without one. A
// PNG too large to show ends the order: the TAN cannot be read without it.
function photoImage(photo) {
  if (!photo?.image || photo.mimeType !== 'image/png') return undefined;
  const bytes = Buffer.from(photo.image);
  const size = pngSize(bytes);
  if (size === undefined) return undefined;
  if (size.width > PHOTO_MAX_SIDE || size.height > PHOTO_MAX_SIDE || size.width === 0 || size.height === 0) {
    throw new ProviderError(
      `Das photoTAN-Bild der Bank ist zu groß, um es anzuzeigen (${size.width} × ${size.height} Pixel) – Freigabe nicht möglich.`,
      { reason: 'Das photoTAN-Bild der Bank ist zu groß.' },
    );
  }
  return `data:image/png;base64,${bytes.toString('base64')}`;
}

// How long a decoupled approval is waited for: five minutes; tests shorten it.
function approvalLimitMs(env) {
  const n = Number(env.QUILLARO_FINTS_APPROVAL_MS);
  return Number.isFinite(n) && n > 0 ? Math.min(n, APPROVAL_LIMIT_MS) : APPROVAL_LIMIT_MS;
}

// Asks the user for the approval `response` (an answer that requires a TAN)
// asks for and resumes the order with it through `resume(reference, tan?)`.
// `ctx`: { challenge, env }; `method`: the TAN method in use. Resolves with
// the order's answer once approved.
export async function approve(ctx, method, response, resume) {
  const text = bankText(response.tanChallenge) || 'Die Bank verlangt eine Freigabe.';
  if (method?.isDecoupled) return approveDecoupled(ctx, method, response, resume, text);

  const photo = response.tanPhoto;
  const image = photoImage(photo);
  const challenge = ctx.challenge({ kind: photo ? 'photo' : 'tan', text, ...(image ? { image } : {}) });
  let tan;
  try {
    tan = await challenge.answer;
  } catch (err) {
    challenge.end();
    throw notAnswered(err);
  }
  try {
    return await resume(response.tanReference, tan);
  } finally {
    challenge.end();
  }
}

// A question that ended unanswered for a reason of its own (its time ran out,
// or it could not be asked at all: a run without the window) ends the account
// as its error says; any other end of it is the user's cancel.
const notAnswered = (err) =>
  err instanceof ProviderError || err?.outcome === 'needs-approval' ? err : new ApprovalCancelled();

// Polls the bank at the pace its parameters ask for (within 1 to 60 s)
// until the approval is given, the user cancels, the bank's number of status
// requests is spent or the time limit passes.
async function approveDecoupled(ctx, method, response, resume, text) {
  const challenge = ctx.challenge({ kind: 'decoupled', text });
  const cancelled = challenge.cancelled;
  const limits = method.decoupled ?? {};
  const clamp = (s, lo) => Math.min(Math.max(Number(s) || 0, lo), 60) * 1000;
  const deadline = Date.now() + approvalLimitMs(ctx.env);
  let wait = clamp(limits.waitingSecondsBeforeFirstStatusRequest, 1);
  const between = clamp(limits.waitingSecondsBetweenStatusRequests, 1);
  const maxRequests = Number(limits.maxStatusRequests) > 0 ? Number(limits.maxStatusRequests) : Infinity;
  let requests = 0;
  let current = response;
  try {
    while (current.success && current.requiresTan) {
      const left = deadline - Date.now();
      if (left <= 0 || requests >= maxRequests) throw new ApprovalTimedOut();
      await sleep(Math.min(wait, left), cancelled);
      if (cancelled.aborted) throw notAnswered(cancelled.reason);
      if (Date.now() >= deadline) throw new ApprovalTimedOut();
      wait = between;
      requests += 1;
      current = await resume(current.tanReference ?? response.tanReference);
    }
    return current;
  } finally {
    challenge.end();
  }
}
