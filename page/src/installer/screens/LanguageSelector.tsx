import { GlobeIcon } from '@radix-ui/react-icons';
import { Button, DropdownMenu } from '@radix-ui/themes';
import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { changeLanguage, languageNames, languageTag, type LanguageCode } from '../../services/localisation';
import { pageConfig } from '../config';
import { sendEvent } from '../events';

function displayName(code: string): string {
  return languageNames[code as LanguageCode] ?? code;
}

export function LanguageSelector() {
  const { t, i18n } = useTranslation();
  const current = i18n.language;
  const [open, setOpen] = useState(false);
  // The menu opens on the pointer's press and on Return, Space or the down
  // arrow (which then make no click); a click that no pointer made is
  // assistive technology's action on the button, and opens it as well,
  // whatever the pointer did before.
  const choose = (code: string) => {
    void changeLanguage(code);
    sendEvent('SelectLanguage', { eventInfo: code });
  };
  return (
    <DropdownMenu.Root open={open} onOpenChange={setOpen}>
      <DropdownMenu.Trigger>
        <Button
          data-testid="language"
          variant="ghost"
          color="gray"
          size="2"
          aria-label={t('language_button', { language: displayName(current) })}
          onClick={(event) => {
            if (event.detail === 0) setOpen(true);
          }}
        >
          <GlobeIcon aria-hidden="true" />
          {displayName(current)}
        </Button>
      </DropdownMenu.Trigger>
      <DropdownMenu.Content side="bottom" align="end" size="1" style={{ maxHeight: 256 }}>
        <DropdownMenu.RadioGroup value={current} onValueChange={choose}>
          {pageConfig.languages.map((code) => (
            <DropdownMenu.RadioItem
              key={code}
              value={code}
              data-testid="language-option"
              data-value={code}
              lang={languageTag(code)}
            >
              {displayName(code)}
            </DropdownMenu.RadioItem>
          ))}
        </DropdownMenu.RadioGroup>
      </DropdownMenu.Content>
    </DropdownMenu.Root>
  );
}
