import i18next, { type i18n as I18n, type Resource } from 'i18next';
import { initReactI18next } from 'react-i18next';
import { pageConfig } from '../installer/config';
import de from '../texts/de.json';
import en from '../texts/en.json';
import es from '../texts/es.json';
import fr from '../texts/fr.json';
import hk from '../texts/hk.json';
import it from '../texts/it.json';
import ja from '../texts/ja.json';
import ko from '../texts/ko.json';
import nl from '../texts/nl.json';
import pl from '../texts/pl.json';
import pt from '../texts/pt.json';
import ru from '../texts/ru.json';
import sv from '../texts/sv.json';
import tr from '../texts/tr.json';
import { labelRecords, type LabelRecord } from '../texts/labels';
import { buildProductRecords, type ProductCode, type ProductRecord } from '../texts/product';

/** The common keys, typed from the English table. */
export type CommonTexts = typeof en;
export type TextKey = keyof CommonTexts | keyof ProductRecord | keyof LabelRecord;

declare module 'i18next' {
  interface CustomTypeOptions {
    defaultNS: 'translation';
    resources: { translation: CommonTexts & ProductRecord & LabelRecord };
  }
}

export const languageCodes = [
  'de',
  'en',
  'es',
  'fr',
  'hk',
  'it',
  'ja',
  'ko',
  'nl',
  'pl',
  'pt',
  'ru',
  'sv',
  'tr',
] as const;
export type LanguageCode = (typeof languageCodes)[number];

/** Every table must carry exactly the English keys; the compiler checks each one. */
export const commonTables: Readonly<Record<LanguageCode, CommonTexts>> = {
  de,
  en,
  es,
  fr,
  hk,
  it,
  ja,
  ko,
  nl,
  pl,
  pt,
  ru,
  sv,
  tr,
};

export const languageNames: Readonly<Record<LanguageCode, string>> = {
  en: 'English',
  ja: '日本語',
  hk: '繁体中文',
  de: 'Deutsch',
  fr: 'Français',
  ru: 'Русский',
  es: 'español',
  pl: 'Polski',
  ko: '한국인',
  it: 'Italiano',
  pt: 'Português',
  nl: 'Nederlands',
  tr: 'Turkish',
  sv: 'Svenska',
};

export const storageUnitSuffixes = ['B', 'KB', 'MB', 'GB', 'TB', 'PB', 'EB', 'ZB', 'YB'] as const;

const storageKey = 'lang';

/** The page's translation instance; the screens reach it through react-i18next. */
export const i18n: I18n = i18next.createInstance();

function isLanguageCode(value: string): value is LanguageCode {
  return (languageCodes as readonly string[]).includes(value);
}

/** Language code from the system language tag: any "zh" gives "hk", then the first selectable code found in the tag. */
export function detectLanguage(systemTag: string = navigator.language): string {
  const tag = (systemTag ?? '').toLowerCase();
  if (tag.includes('zh')) return 'hk';
  return pageConfig.languages.find((code) => tag.includes(code)) ?? 'en';
}

/** A table code as it is, a code-region tag as its code, anything else English. */
export function resolveLanguage(requested: string): LanguageCode {
  if (isLanguageCode(requested)) return requested;
  const match = /^([a-z]+)-[^-]+$/i.exec(requested);
  const code = match?.[1];
  if (code !== undefined && isLanguageCode(code)) return code;
  return 'en';
}

/**
 * The language tag (BCP 47) of a table code, for the document and the parts
 * of it in another language: the codes are ISO 639 languages but for "hk",
 * the region whose Traditional Chinese the table holds. A screen reader picks
 * its voice, and the engine its characters' forms, by the tag.
 */
export function languageTag(code: string): string {
  return code === 'hk' ? 'zh-HK' : code;
}

function readStoredLanguage(): string | null {
  try {
    return localStorage.getItem(storageKey);
  } catch (error) {
    console.warn('Read stored language failed:', error);
    return null;
  }
}

function buildResources(): Resource {
  const products: Partial<Record<LanguageCode, ProductRecord>> = buildProductRecords() satisfies Record<
    ProductCode,
    ProductRecord
  >;
  const labels: Partial<Record<LanguageCode, LabelRecord>> = labelRecords;
  const resources: Resource = {};
  for (const code of languageCodes) {
    resources[code] = { translation: { ...commonTables[code], ...products[code], ...labels[code] } };
  }
  return resources;
}

/** Sets up the tables and the initial language; synchronous, so texts are ready for the first render. */
export function initLocalisation(): void {
  const stored = readStoredLanguage();
  const requested = stored ? stored : detectLanguage();
  void i18n.use(initReactI18next).init({
    resources: buildResources(),
    lng: resolveLanguage(requested),
    fallbackLng: 'en',
    supportedLngs: [...languageCodes],
    interpolation: { escapeValue: false },
    initAsync: false,
    returnNull: false,
  });
  // The document names its language: the host shows the dialogs it may have
  // to show without the page (the page having gone) in the same one.
  document.documentElement.lang = languageTag(i18n.language);
  // Attached only now, so the initial choice is not written back.
  i18n.on('languageChanged', (code: string) => {
    document.documentElement.lang = languageTag(code);
    try {
      localStorage.setItem(storageKey, code);
    } catch (error) {
      console.warn('Store language failed:', error);
    }
  });
}

/** The code of the language in force. */
export function currentLanguage(): string {
  return i18n.language;
}

/** Makes a selectable code current; every visible text re-renders. */
export function changeLanguage(code: string): Promise<unknown> {
  return i18n.changeLanguage(resolveLanguage(code));
}

/** Byte count as text with `fixed` decimals, e.g. "1.5 KB". */
export function formatBytes(bytes: number, fixed = 1): string {
  if (!(bytes > 0)) return '0 B';
  const last = storageUnitSuffixes.length - 1;
  const index = Math.min(Math.max(Math.floor(Math.log(bytes) / Math.log(1024)), 0), last);
  return `${(bytes / 1024 ** index).toFixed(fixed)} ${storageUnitSuffixes[index]}`;
}
