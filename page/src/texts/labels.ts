import type { ProductCode } from './product';

/**
 * Texts that only assistive technology reads, for the languages a user can
 * choose; the others fall back to English, as for the product record.
 */
export interface LabelRecord {
  language_button: string;
}

export const labelRecords: Readonly<Record<ProductCode, LabelRecord>> = {
  de: { language_button: 'Sprache: {{language}}' },
  en: { language_button: 'Language: {{language}}' },
  fr: { language_button: 'Langue : {{language}}' },
  hk: { language_button: '語言：{{language}}' },
  ja: { language_button: '言語：{{language}}' },
};
