// What the browser tests share: one named check, run and reported as a line
// "ok: NAME" or "not ok: NAME: why", and the condition that fails it.

export async function check(name, fn) {
  try {
    await fn();
    console.log(`ok: ${name}`);
    return true;
  } catch (e) {
    console.log(`not ok: ${name}: ${e && e.message ? e.message : e}`);
    return false;
  }
}

export function expect(cond, what) {
  if (!cond) throw new Error(what);
}
