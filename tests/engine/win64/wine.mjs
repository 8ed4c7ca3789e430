// Running Windows programs in the test prefix (WINEPREFIX), and where the
// installer puts things there, as seen from this side.
import { spawn } from 'node:child_process';
import { closeSync, mkdtempSync, openSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const loader = process.env.ORVANE_WINE_LOADER ?? '/usr/lib/wine/wine64';

/** The prefix's user folder as seen from here (Wine sets USERPROFILE itself). */
export const userFolder = () => process.env.ORVANE_WINE_HOME;

export function layout() {
  const home = userFolder();
  const installFolder = join(home, 'AppData/Local/Programs/Orvane');
  return {
    home,
    installFolder,
    host: join(installFolder, 'orvane-desktop.exe'),
    engine: join(installFolder, 'orvane-cli/bin/orvane.exe'),
    server: join(installFolder, 'orvane-cli/bin/llama-server.exe'),
    worker: join(installFolder, 'orvane-cli/bin/ggml-rpc-server.exe'),
    shortcut: join(home, 'AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Orvane.lnk'),
    models: join(home, '.orvane/models'),
    profile: join(home, 'AppData/Local/com.belvora.orvane'),
  };
}

/** A path of this machine as Windows programs under Wine name it. */
export const windowsPath = (path) => `Z:${path.replaceAll('/', '\\')}`;

/**
 * Runs a Windows program (a path here, or a name Wine knows) to its end. Its
 * output goes through files: under Wine, programs it starts (a server left
 * running, the console host) keep its Unix pipes open after it has ended.
 */
export function wine(program, args, { cwd, env } = {}) {
  const folder = mkdtempSync(join(tmpdir(), 'orvane-wine-'));
  const out = openSync(join(folder, 'out'), 'w');
  const err = openSync(join(folder, 'err'), 'w');
  return new Promise((resolve) => {
    const child = spawn(loader, [program, ...args], { cwd, env, stdio: ['ignore', out, err] });
    closeSync(out);
    closeSync(err);
    child.on('exit', (code, signal) => {
      const stdout = readFileSync(join(folder, 'out'), 'utf8');
      const stderr = readFileSync(join(folder, 'err'), 'utf8');
      rmSync(folder, { recursive: true, force: true });
      resolve({ code: code ?? signal, stdout, stderr });
    });
  });
}

export const msiexec = (args) =>
  wine('msiexec', args.map((arg) => (arg.startsWith('/') && arg.endsWith('.msi') ? windowsPath(arg) : arg)));

/** The uninstall entries the prefix lists (per user and per machine), with their values. */
export async function uninstallEntries() {
  const entries = [];
  for (const hive of ['HKCU', 'HKLM']) {
    const { stdout } = await wine('reg', ['query', `${hive}\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall`, '/s']);
    let entry = null;
    for (const line of stdout.split(/\r?\n/)) {
      if (/^HKEY_/.test(line)) {
        entry = { key: line.trim() };
        entries.push(entry);
      } else if (entry) {
        const match = /^\s+(\S+)\s+REG_\w+\s+(.*)$/.exec(line);
        if (match) entry[match[1]] = match[2].trim();
      }
    }
  }
  return entries.filter((e) => e.DisplayName?.startsWith('Orvane'));
}
