// The user's part in an order the bank wants approved: a TAN typed into the
// window (its photoTAN image shown where the bank sends one), or an approval
// in the bank's app, which is polled until the bank sees it, the user
// cancels, or the time limit passes.
import { sleep } from '../../sleep.mjs';
import { ProviderError } from '../common.mjs';
import { ApprovalCancelled, ApprovalTimedOut } from './errors.mjs';
import { plain } from './text.mjs';

const APPROVAL_LIMIT_MS = 5 * 60_000;
const PNG_SIGNATURE = Buffer.from('89504e470d0a1a0a', 'hex');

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
  const text = plain(response.tanChallenge) || 'Die Bank verlangt eine Freigabe.';
  if (method?.isDecoupled) return approveDecoupled(ctx, method, response, resume, text);

  const photo = response.tanPhoto;
  const bytes = photo?.image ? Buffer.from(photo.image) : undefined;
  const png = bytes !== undefined && photo.mimeType === 'image/png' && bytes.subarray(0, 8).equals(PNG_SIGNATURE);
  const challenge = ctx.challenge({
    kind: photo ? 'photo' : 'tan',
    text,
    ...(png ? { image: `data:image/png;base64,${bytes.toString('base64')}` } : {}),
  });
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
