// What a launcher adds to start-up: each command is started as a client starts a server, sent
// initialize, and timed from the start to the answer, then its input is closed and it must end.
// The commands take turns, run after run, so that drift of the machine hits all alike; the
// first command is the baseline of the ratios.
//
//   node overhead.js RUNS LABEL=COMMAND [ARG...] -- LABEL=COMMAND [ARG...] -- ...
import { spawn } from 'node:child_process';
import { performance } from 'node:perf_hooks';

const INITIALIZE = '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"overhead","version":"1"}}}\n';

function once(command, args) {
  return new Promise((resolve, reject) => {
    const start = performance.now();
    const child = spawn(command, args, { stdio: ['pipe', 'pipe', 'ignore'] });
    let answered;
    let out = '';
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (text) => {
      out += text;
      if (answered === undefined && out.includes('\n')) {
        answered = performance.now() - start;
        child.stdin.end();
      }
    });
    child.on('error', reject);
    child.on('exit', (code) => {
      if (answered === undefined || code !== 0) reject(new Error(`${command}: exit ${code}, no answer to initialize`));
      else resolve({ answer: answered, exit: performance.now() - start });
    });
    child.stdin.write(INITIALIZE);
  });
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

const [runsText, ...rest] = process.argv.slice(2);
const runs = Number(runsText);
const commands = [];
for (let i = 0; i < rest.length;) {
  let j = rest.indexOf('--', i);
  if (j < 0) j = rest.length;
  const [label, command] = rest[i].split(/=(.*)/s);
  commands.push({ label, command, args: rest.slice(i + 1, j), answer: [], exit: [] });
  i = j + 1;
}
if (!(runs > 0) || commands.length === 0 || commands.some((c) => !c.command)) {
  process.stderr.write('usage: node overhead.js RUNS LABEL=COMMAND [ARG...] -- LABEL=COMMAND [ARG...] ...\n');
  process.exit(2);
}

for (const c of commands) await once(c.command, c.args); // warm the page cache
for (let r = 0; r < runs; r++) {
  for (const c of commands) {
    const t = await once(c.command, c.args);
    c.answer.push(t.answer);
    c.exit.push(t.exit);
  }
}

const base = median(commands[0].answer);
const width = Math.max(...commands.map((c) => c.label.length));
console.log(`median of ${runs} runs each, taking turns: start to the answer to initialize; start to exit`);
for (const c of commands) {
  const answer = median(c.answer);
  console.log(`  ${c.label.padEnd(width)}  ${answer.toFixed(1).padStart(7)} ms  ×${(answer / base).toFixed(1).padEnd(5)}` +
    `  +${(answer - base).toFixed(1).padStart(6)} ms   exit ${median(c.exit).toFixed(1).padStart(7)} ms`);
}
