import { createElement } from 'react';
import { renderToStaticMarkup } from 'react-dom/server';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const settings = vi.hoisted(() => {
  // The host defines the chooser before any page script runs (Windows value first).
  window.byOs = ((_win: unknown, mac: unknown) => mac) as typeof window.byOs;
  return {
    updateServers: ['https://update.test'],
    feedbackServer: 'https://feedback.test',
    parseServer: 'https://parse.test/parse',
    websites: {
      international: 'https://www.site.test',
      german: 'https://de.site.test',
      french: 'https://fr.site.test',
      japanese: 'https://jp.site.test/',
    },
  };
});
vi.mock('../buildSettings', () => ({ buildSettings: settings }));

import {
  commonTables,
  detectLanguage,
  formatBytes,
  languageCodes,
  languageNames,
  resolveLanguage,
} from './localisation';

type Localisation = typeof import('./localisation');

function setSystemLanguage(tag: string) {
  vi.spyOn(navigator, 'language', 'get').mockReturnValue(tag);
}

/** A fresh page load: new module instance, initialised as the bootstrap does it. */
async function startPage(): Promise<Localisation> {
  vi.resetModules();
  const localisation = await import('./localisation');
  localisation.initLocalisation();
  return localisation;
}

beforeEach(() => {
  localStorage.clear();
  setSystemLanguage('en-US');
});

afterEach(() => {
  localStorage.clear();
});

/** The markup a translation must keep: placeholders, nesting references and rich-text markers. */
function markupOf(text: string): string[] {
  return (text.match(/\{\{[^}]+\}\}|\$t\([^)]*\)|<\/?\d+>/g) ?? []).sort();
}

describe('text tables', () => {
  const english = commonTables.en;
  const englishKeys = Object.keys(english).sort();

  it('the English table has the common keys, with the misspelt names as they are', () => {
    expect(englishKeys).toHaveLength(76);
    expect(englishKeys).toEqual(
      expect.arrayContaining(['install_faild', 'hint_error_step_unkonw', 'hint_error_sapce', 'hint_error_sapce_mb']),
    );
  });

  it.each(languageCodes)('%s has exactly the English keys, each with a non-empty text', (code) => {
    const table: Record<string, string> = commonTables[code];
    expect(Object.keys(table).sort()).toEqual(englishKeys);
    for (const key of englishKeys) expect(table[key], key).toMatch(/\S/);
  });

  it.each(languageCodes.filter((code) => code !== 'en'))('%s keeps the markup of every English text', (code) => {
    const table: Record<string, string> = commonTables[code];
    for (const [key, text] of Object.entries(english)) {
      expect(markupOf(table[key] ?? ''), `${code}.${key}`).toEqual(markupOf(text));
    }
  });

  it.each(languageCodes.filter((code) => code !== 'en'))(
    '%s is a translation, not a copy of the English texts',
    (code) => {
      const table: Record<string, string> = commonTables[code];
      const copied = Object.keys(english).filter(
        (key) =>
          table[key] === english[key as keyof typeof english] && !/^(OK|Version \{\{version\}\})$/.test(table[key]!),
      );
      expect(copied.length).toBeLessThan(5);
    },
  );

  it.each([
    ['en', 'install', 'Install'],
    ['en', 'hint_quit_install', 'Are you sure you want to exit the installation? This will stop the process.'],
    [
      'en',
      'hint_user_license_policy',
      'I agree to the $t(app_domain) <0>End User License Agreement</0> · <1>Privacy Policy</1>',
    ],
    ['en', 'hint_install_carousel_1', 'Convert and download high\u2011quality music from all major platforms.'],
    ['en', 'hint_install_carousel_3', 'Fast & reliable: up to 35\u00d7 faster download speeds'],
    [
      'en',
      'hint_error_sapce_mb',
      'Please ensure that the device has at least {{size}} of available space and the write permissions required for installation.',
    ],
    ['de', 'install', 'Installieren'],
    ['fr', 'install', 'Installer'],
    ['hk', 'install', '安裝'],
    ['ja', 'install', 'インストール'],
    ['de', 'hint_installer_step_download', 'Wird heruntergeladen...'],
    ['fr', 'hint_installer_step_download', 'Téléchargement...'],
    ['hk', 'hint_installer_step_download', '正在下載...'],
    ['ja', 'hint_installer_step_download', 'ダウンロード中...'],
    [
      'de',
      'hint_user_license_policy',
      'Ich akzeptiere die <0>Benutzerlizenz</0> und die <1>Datenschutzerklärung</1> von $t(app_domain).',
    ],
    [
      'fr',
      'hint_user_license_policy',
      "J'accepte le <0>Contrat de licence utilisateur final</0> et la <1>Politique de confidentialité</1> de $t(app_domain)",
    ],
    ['hk', 'hint_user_license_policy', '同意 $t(app_domain) 終端使用者<0>許可協議</0> · <1>隱私政策</1>'],
    [
      'ja',
      'hint_user_license_policy',
      '$t(app_domain) の<0>使用許諾契約書</0>・<1>プライバシーポリシー</1>に同意します',
    ],
    [
      'ja',
      'hint_error_sapce_mb',
      'デバイスに{{size}}以上の空き容量があることを確認し、インストールに必要な書き込み権限を備えてください。',
    ],
    ['fr', 'install_complete', 'Installation terminée !'],
    ['ja', 'install_complete', 'インストールが完了しました！'],
    ['de', 'hint_install_finished', 'Willkommen bei $t(app_name)'],
    ['ja', 'hint_install_finished', '$t(app_name) へようこそ'],
  ] as const)('%s.%s reads as required', (code, key, text) => {
    expect(commonTables[code][key]).toBe(text);
  });
});

describe('languageNames', () => {
  it('names every table code exactly as the selector shows it', () => {
    expect(Object.keys(languageNames).sort()).toEqual([...languageCodes].sort());
    expect(languageNames).toMatchObject({ es: 'español', tr: 'Turkish', hk: '繁体中文', ko: '한국인', sv: 'Svenska' });
  });
});

describe('detectLanguage', () => {
  it.each([
    ['zh-CN', 'hk'],
    ['zh-TW', 'hk'],
    ['ZH', 'hk'],
    ['en-GB', 'en'],
    ['de-CH', 'de'],
    ['fr-CA', 'fr'],
    ['ja-JP', 'ja'],
    ['es-ES', 'en'],
    ['pt-BR', 'en'],
    // A plain substring test: "de" inside a tag wins over the tag's own language.
    ['es-DE', 'de'],
    ['', 'en'],
  ])('system language %s gives %s', (tag, code) => {
    expect(detectLanguage(tag)).toBe(code);
    setSystemLanguage(tag);
    expect(detectLanguage()).toBe(code);
  });
});

describe('resolveLanguage', () => {
  it.each([
    ['sv', 'sv'],
    ['hk', 'hk'],
    ['de-AT', 'de'],
    ['pt-BR', 'pt'],
    ['xx', 'en'],
    ['zh-TW', 'en'],
    ['de-AT-x', 'en'],
    ['', 'en'],
  ])('%s resolves to %s', (requested, code) => {
    expect(resolveLanguage(requested)).toBe(code);
  });
});

describe('initLocalisation', () => {
  it.each([
    ['zh-CN', 'hk', '安裝'],
    ['zh-TW', 'hk', '安裝'],
    ['en-GB', 'en', 'Install'],
    ['de-CH', 'de', 'Installieren'],
    ['es-ES', 'en', 'Install'],
    ['pt-BR', 'en', 'Install'],
  ])('without a stored choice, system %s starts in %s and stores nothing', async (tag, code, install) => {
    setSystemLanguage(tag);
    const page = await startPage();
    expect(page.currentLanguage()).toBe(code);
    expect(page.i18n.t('install')).toBe(install);
    expect(localStorage.getItem('lang')).toBeNull();
  });

  it.each([
    ['ja', 'ja', 'インストール'],
    ['sv', 'sv', 'Installera'],
    ['de-AT', 'de', 'Installieren'],
    ['xx', 'en', 'Install'],
  ])('a stored %s on an English system starts in %s', async (stored, code, install) => {
    localStorage.setItem('lang', stored);
    const page = await startPage();
    expect(page.currentLanguage()).toBe(code);
    expect(page.i18n.t('install')).toBe(install);
  });

  it('with a stored sv, common texts are Swedish and product texts English', async () => {
    localStorage.setItem('lang', 'sv');
    const page = await startPage();
    const { t } = page.i18n;
    expect(t('hint_install_finished')).toBe('Välkommen till Brindle Tune Forge');
    expect(t('app_name_nodomain')).toBe('Tune Forge');
    expect(t('link_terms')).toBe('https://www.site.test/terms-and-conditions/');
    expect(page.languageNames[page.currentLanguage() as keyof typeof languageNames]).toBe('Svenska');
  });

  it('choosing a language stores it, and the next start uses it whatever the system says', async () => {
    let page = await startPage();
    expect(document.documentElement.lang).toBe('en');
    await page.changeLanguage('fr');
    expect(page.currentLanguage()).toBe('fr');
    expect(document.documentElement.lang).toBe('fr');
    expect(page.i18n.t('install')).toBe('Installer');
    expect(localStorage.getItem('lang')).toBe('fr');

    setSystemLanguage('de-DE');
    page = await startPage();
    expect(page.currentLanguage()).toBe('fr');
  });

  it('resolves nesting, context keys and unescaped placeholders in the current language', async () => {
    localStorage.setItem('lang', 'fr');
    const page = await startPage();
    const { t } = page.i18n;
    expect(t('hint_install_finished')).toBe('Bienvenue dans Brindle Tune Forge');
    expect(t('hint_installer_step', { context: 'download' })).toBe('Téléchargement...');
    expect(t('hint_error_step', { context: 'verify_file' })).toBe(
      "La vérification de l'intégrité du fichier a échoué.",
    );
    expect(t('hint_error_sapce_mb', { size: '<b>500 MB</b>' })).toContain('au moins <b>500 MB</b> d');
    expect(t('hint_user_license_policy')).toContain('de Brindle');
  });

  it('takes a missing key from English and resolves its nesting in the current language', async () => {
    localStorage.setItem('lang', 'ja');
    const page = await startPage();
    page.i18n.removeResourceBundle('ja', 'translation');
    page.i18n.addResourceBundle('ja', 'translation', { app_name_nodomain: 'チューンフォージ' });
    expect(page.i18n.t('app_description')).toBe(
      'チューンフォージ converts music from streaming platforms into common audio formats.',
    );
  });

  it.each([
    ['en', 'https://www.site.test'],
    ['hk', 'https://www.site.test'],
    ['de', 'https://de.site.test'],
    ['fr', 'https://fr.site.test'],
    ['ja', 'https://jp.site.test'],
  ])('%s links point at its website %s, with the macOS values', async (code, site) => {
    localStorage.setItem('lang', code);
    const page = await startPage();
    const { t } = page.i18n;
    expect([t('link_terms'), t('link_privacy'), t('link_installed')]).toEqual([
      `${site}/terms-and-conditions/`,
      `${site}/privacy-policy/`,
      `${site}/thankyou/install-tune-forge-mac/`,
    ]);
    expect(t('app_name')).toBe('Brindle Tune Forge');
    expect(t('app_domain')).toBe('Brindle');
  });

  it.each([
    [
      'en',
      'I agree to the Brindle <a href="#terms">End User License Agreement</a> · <a href="#privacy">Privacy Policy</a>',
    ],
    ['ja', 'Brindle の<a href="#terms">使用許諾契約書</a>・<a href="#privacy">プライバシーポリシー</a>に同意します'],
  ])('renders the licence line in %s with its two links around the marked spans', async (code, html) => {
    localStorage.setItem('lang', code);
    const page = await startPage();
    const { Trans } = await import('react-i18next');
    const markup = renderToStaticMarkup(
      createElement(Trans, {
        i18n: page.i18n,
        i18nKey: 'hint_user_license_policy',
        components: [createElement('a', { href: '#terms' }), createElement('a', { href: '#privacy' })],
      }),
    );
    expect(markup).toBe(html);
  });

  it('gives Japanese its own product name without the domain', async () => {
    localStorage.setItem('lang', 'ja');
    const page = await startPage();
    expect(page.i18n.t('app_name_nodomain')).not.toBe('Tune Forge');
    expect(page.i18n.t('app_name_nodomain')).toMatch(/\S/);
  });
});

describe('formatBytes', () => {
  it.each([
    [524_288_000, 0, '500 MB'],
    [0, 1, '0 B'],
    [0, 0, '0 B'],
    [-5, 1, '0 B'],
    [1_536, 1, '1.5 KB'],
    [1_048_575, 1, '1024.0 KB'],
    [1_048_576, 1, '1.0 MB'],
    [1, 1, '1.0 B'],
    [1_023, 0, '1023 B'],
    [1_610_612_736, 2, '1.50 GB'],
    [1024 ** 8 * 3, 1, '3.0 YB'],
    [1024 ** 9, 1, '1024.0 YB'],
    [0.5, 1, '0.5 B'],
  ])('%d bytes with %d decimals is %s', (bytes, fixed, text) => {
    expect(formatBytes(bytes, fixed)).toBe(text);
  });

  it('uses one decimal by default', () => {
    expect(formatBytes(2_621_440)).toBe('2.5 MB');
  });
});
